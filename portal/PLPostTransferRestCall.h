#pragma once
// PLPostTransferRestCall: tells the portal how a watched-folder transfer ended
// (POST_TRANSFER_EVENT): the status body, its "status" from the post-transfer event's code message
// ("SUCCESS" COMPLETED, "FAILURE" ERROR, "CANCELLED" CANCELLED, any other text, letter case
// included, ""), plus "completedFileIds": [the request's "fileId", or when it has none the first
// file's "fileId"], "fileNameCollisionsArray": null and "transferEta": "0". An empty id is never
// listed: with neither id the list is empty (the end of the transfer still matters to the portal),
// said once per transfer. Logged at trace as "Post Transfer rest call body: ".
#include <memory>

#include "logging/Logger.h"
#include "portal/PLTransferEventRestCall.h"

class AppTransferEvent;

class PLPostTransferRestCall : public PLTransferEventRestCall {
 public:
  PLPostTransferRestCall(std::shared_ptr<PLUserSubscription> subscription,
                         std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol,
                         std::shared_ptr<AppTransferEvent> event);

  RestCallType callType() const override { return POST_TRANSFER_EVENT; }
  std::string statusText() const override;
  Json::Value makeBody() override;

 private:
  std::shared_ptr<AppTransferEvent> event_;
  LoggerPtr log_;
};
