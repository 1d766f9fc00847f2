#pragma once
// PLDownloadTransferConfigRestCall: asks the portal for the package waiting for a download
// subscription: POST portal/<portalUrl>/share/download with {"memberFolderPath", "portalFolder"}
// (TRANSFER_CONFIG_FOR_DOWNLOAD). The request of a successful reply gets the subscription's folder as
// its engine destination folder and, when the exclusion-list writer gives one, the subscription's
// exclusion-list file as its manifest.
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "portal/PLTransferConfigRestCall.h"

class IAutoDeliveryExclusionFileWriter;

class PLDownloadTransferConfigRestCall : public PLTransferConfigRestCall {
 public:
  // The exclusion-list writer is the one registered in the ServiceContainer, looked up when a
  // successful reply needs it (std::out_of_range when none is).
  explicit PLDownloadTransferConfigRestCall(std::shared_ptr<PLUserSubscription> subscription);
  PLDownloadTransferConfigRestCall(std::shared_ptr<PLUserSubscription> subscription,
                                   std::shared_ptr<IAutoDeliveryExclusionFileWriter> writer);

  RestRequest makeRequest() override;
  void applyDirectionProperties(AutoDeliveryTransferRequest& request) override;
  // The UTF-8 text of the subscription's exclusion-list file; empty when it has none.
  virtual std::string manifestPath();

  Json::Value makeBody() const;

 private:
  std::shared_ptr<IAutoDeliveryExclusionFileWriter> writer_;
  LoggerPtr log_;
};
