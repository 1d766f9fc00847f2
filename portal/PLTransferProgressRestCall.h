#pragma once
// PLTransferProgressRestCall: reports the progress of the file being transferred
// (TRANSFER_PROGRESS_STATS) to the progress URL: {"contentDelivery": "GROUPROOMS", "downloadId",
// "fileId", "fileName" (the event's path after its last "\" or "/", the whole path without either:
// the transfer client names local files with "/"), "fileSize"
// (total bytes, unsigned number), "packageId", "portalId" (the portal subscription's portalID, not
// its URL name), "protocol" (the event's), "rate" (decimal text), "status" "IN PROGRESS",
// "transferEta" (time remaining x 1000, decimal text), "transferId" (plId)}, logged at debug as
// "Transfer progress rest call: ".
#include <memory>

#include "logging/Logger.h"
#include "portal/PLTransferEventRestCall.h"

namespace ApplicationLayer {
class AutoDeliveryProgressEvent;
}

class PLTransferProgressRestCall : public PLTransferEventRestCall {
 public:
  PLTransferProgressRestCall(std::shared_ptr<PLUserSubscription> subscription,
                             std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol,
                             std::shared_ptr<ApplicationLayer::AutoDeliveryProgressEvent> event);

  RestCallType callType() const override { return TRANSFER_PROGRESS_STATS; }
  std::string statusText() const override { return "IN PROGRESS"; }
  Json::Value makeBody() override;
  std::string makeUrl() override;
  // The status call's ids, then the file id.
  std::string missingId() const override;
  void onSuccess(const std::string& body) override;

 private:
  std::shared_ptr<ApplicationLayer::AutoDeliveryProgressEvent> event_;
  LoggerPtr log_;
};
