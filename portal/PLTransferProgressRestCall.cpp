/*
 * Reports progress on one file, with its own URL, id check and body. The base's execute sets the
 * order: missingId, then makeUrl and makeBody, then onSuccess for a 200. The body is written in
 * full and not extended from the base's, so a field added there does not appear here by itself.
 * The file's id comes from the transfer request, its name and size from the event.
 */
#include "portal/PLTransferProgressRestCall.h"

#include <string>

#include "config/JsonValueHelper.h"
#include "http/PercentEncode.h"
#include "http/RestLogMask.h"
#include "logging/LogText.h"
#include "modules/AutoDeliveryProgressEvent.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLUserSubscription.h"

PLTransferProgressRestCall::PLTransferProgressRestCall(
    std::shared_ptr<PLUserSubscription> subscription, std::shared_ptr<AutoDeliveryTransferRequest> request,
    std::string protocol, std::shared_ptr<ApplicationLayer::AutoDeliveryProgressEvent> event)
    : PLTransferEventRestCall(std::move(subscription), std::move(request), std::move(protocol)),
      event_(std::move(event)),
      log_(logger::get_logger("PLTransferProgressRestCall")) {}

std::string PLTransferProgressRestCall::makeUrl() { return statusUrl() + "/file/" + rest::percentEncode(fileId()); }

std::string PLTransferProgressRestCall::missingId() const {
  const std::string missing = PLTransferEventRestCall::missingId();
  // The file id is named only when the base finds nothing missing, so a lacking package id is
  // reported ahead of it.
  return missing.empty() && fileId().empty() ? "file id" : missing;
}

Json::Value PLTransferProgressRestCall::makeBody() {
  const std::string path = event_->getFilePath();
  const auto slash = path.find_last_of("\\/");
  Json::Value body(Json::objectValue);
  body["contentDelivery"] = "GROUPROOMS";
  body["downloadId"] = request().getProperty("downloadId");
  // "C:\in/a.mov" has its last separator at index 5 and gives "a.mov"; a path ending in a
  // separator gives an empty name.
  body["fileName"] = slash == std::string::npos ? path : path.substr(slash + 1);
  body["fileId"] = fileId();
  body["fileSize"] = Json::UInt64(event_->getTotalBytes());
  body["packageId"] = request().getProperty("packageId");
  body["portalId"] = subscription()->getPortalSubscription()->getPortalID();
  // Taken from the event, not from the constructor's protocol that the base's body sends.
  body["protocol"] = event_->getProtocol();
  body["status"] = statusText();
  body["transferId"] = request().getPlId();
  body["rate"] = std::to_string(event_->getTransferRate());
  // A remaining time of 90 is sent as the text "90000".
  body["transferEta"] = std::to_string(event_->getEstTimeRemaining() * 1000);
  log_->debug("Transfer progress rest call: ", rest::maskValue(body));
  return body;
}

void PLTransferProgressRestCall::onSuccess(const std::string& body) {
  log_->debug("Progress rest call response: ", logger::escaped(rest::maskBody(body)));
}
