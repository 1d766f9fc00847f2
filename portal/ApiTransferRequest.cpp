/*
 * Parses the page's text in the base class and then overwrites members of the resulting document,
 * so both constructors end in the same applyDefaults.
 */
#include "portal/ApiTransferRequest.h"

#include "config/IJsonConfig.h"

ApiTransferRequest::ApiTransferRequest(const std::string& originator, const std::string& session,
                                       const std::string& jsonText)
    : TransferRequest(jsonText), sessionId_(session), originator_(originator) {
  applyDefaults();
}

ApiTransferRequest::ApiTransferRequest(const std::string& originator, const std::string& session,
                                       const std::string& jsonText, const IJsonConfig& config)
    : TransferRequest(jsonText, config), sessionId_(session), originator_(originator) {
  applyDefaults();
}

void ApiTransferRequest::applyDefaults() {
  // Copied into a field here, so getJsId does not read the document again.
  jsId_ = getConfigProperty(JS_ID);
  setProperty(TRANSFER_TYPE, TYPE_API);
  // Called during construction, this runs this class's version even if a derived class overrides
  // it.
  refreshProgressThrottle();
  applyMtu();
}

void ApiTransferRequest::refreshProgressThrottle() {
  setProperty(PROGRESS_THROTTLE, std::to_string(config().getStatisticPeriodSecs()));
}
