/*
 * Builds a delivery request by parsing the text in the base class and then forcing fixed members
 * over it, whichever constructor ran.
 */
#include "portal/AutoDeliveryTransferRequest.h"

AutoDeliveryTransferRequest::AutoDeliveryTransferRequest(const std::string& jsonText) : TransferRequest(jsonText) {
  applyDefaults();
}

AutoDeliveryTransferRequest::AutoDeliveryTransferRequest(const std::string& jsonText, const IJsonConfig& config)
    : TransferRequest(jsonText, config) {
  applyDefaults();
}

void AutoDeliveryTransferRequest::applyDefaults() {
  setProperty("controls", "compare");
  setProperty(TRANSFER_TYPE, TYPE_AUTO_DELIVERY);
  setConfigProperty(MESSAGING_PROVIDER, TYPE_AUTO_DELIVERY);
  refreshProgressThrottle();
  applyMtu();
}

void AutoDeliveryTransferRequest::refreshProgressThrottle() { setProperty(PROGRESS_THROTTLE, PROGRESS_THROTTLE_VALUE); }

// The field and the document must change together: missingPortalId looks at the field, so a "plId"
// that merely came with the JSON text does not count.
void AutoDeliveryTransferRequest::setPlId(const std::string& id) {
  plId_ = id;
  setProperty("plId", id);
}

// Tests the package id first, so a request lacking both ids reports "package id".
std::string AutoDeliveryTransferRequest::missingPortalId() const {
  if (getProperty("packageId").empty()) return "package id";
  if (plId_.empty()) return "portal transfer id";
  return std::string();
}
