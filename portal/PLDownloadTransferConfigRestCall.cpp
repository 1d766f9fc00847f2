/*
 * Gives the base class's transfer config call its download side. makeRequest builds the body from
 * the two portal folders of the subscription. For the transfer that results,
 * applyDirectionProperties sets where the files go and which manifest to use, asking the
 * exclusion-list writer for it through manifestPath.
 */
#include "http/RestLogMask.h"
#include "portal/PLDownloadTransferConfigRestCall.h"

#include "config/JsonValueHelper.h"
#include "modules/base/ServiceContainer.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/IAutoDeliveryExclusionFileWriter.h"
#include "portal/PLUserSubscription.h"

PLDownloadTransferConfigRestCall::PLDownloadTransferConfigRestCall(std::shared_ptr<PLUserSubscription> subscription)
    : PLDownloadTransferConfigRestCall(std::move(subscription), nullptr) {}

PLDownloadTransferConfigRestCall::PLDownloadTransferConfigRestCall(
    std::shared_ptr<PLUserSubscription> subscription, std::shared_ptr<IAutoDeliveryExclusionFileWriter> writer)
    : PLTransferConfigRestCall(std::move(subscription)),
      writer_(std::move(writer)),
      log_(logger::get_logger("PLDownloadTransferConfigRestCall")) {}

Json::Value PLDownloadTransferConfigRestCall::makeBody() const {
  const auto portal = subscription()->getPortalSubscription();
  Json::Value body(Json::objectValue);
  body["portalFolder"] = portal->getPortalFolder();
  body["memberFolderPath"] = portal->getMemberFolderPath();
  return body;
}

RestRequest PLDownloadTransferConfigRestCall::makeRequest() {
  const Json::Value body = makeBody();
  log_->trace("PL download transfer config REST call body: ", rest::maskValue(body));
  return configRequest("/share/download", body, TRANSFER_CONFIG_FOR_DOWNLOAD);
}

void PLDownloadTransferConfigRestCall::applyDirectionProperties(AutoDeliveryTransferRequest& request) {
  request.setConfigProperty(TransferConfigProperties::DESTINATION_DIR,
                            subscription()->getPortalSubscription()->getFolder());
  // Kept in a local since each manifestPath call runs the writer's moveOldExclusionFiles. An empty
  // path leaves the request's manifest as it was.
  const std::string manifest = manifestPath();
  if (!manifest.empty()) request.setManifest(manifest);
}

std::string PLDownloadTransferConfigRestCall::manifestPath() {
  // A writer given to the constructor wins; otherwise the container is asked only at this point,
  // so a service registered after construction is still found.
  IAutoDeliveryExclusionFileWriter* writer =
      writer_ ? writer_.get() : ServiceContainer::resolve<IAutoDeliveryExclusionFileWriter>();
  return writer->moveOldExclusionFiles(subscription()).getUtf8String();
}
