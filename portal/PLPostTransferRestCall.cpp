/*
 * Builds the body that reports how a transfer ended, on top of the base class's status body. The
 * base's execute reaches makeBody through makeRequest; makeBody has the base fill the common
 * fields, and the base calls back into statusText for the outcome. The event is read only at that
 * moment and without a null check, so it must be set by then.
 */
#include "http/RestLogMask.h"
#include "portal/PLPostTransferRestCall.h"

#include <map>
#include <string>

#include "config/JsonValueHelper.h"
#include "modules/AppTransferEvent.h"
#include "portal/AutoDeliveryTransferRequest.h"

PLPostTransferRestCall::PLPostTransferRestCall(std::shared_ptr<PLUserSubscription> subscription,
                                               std::shared_ptr<AutoDeliveryTransferRequest> request,
                                               std::string protocol, std::shared_ptr<AppTransferEvent> event)
    : PLTransferEventRestCall(std::move(subscription), std::move(request), std::move(protocol)),
      event_(std::move(event)),
      log_(logger::get_logger("PLPostTransferRestCall")) {}

std::string PLPostTransferRestCall::statusText() const {
  // Built on the first call and only read afterwards.
  static const std::map<std::string, std::string> outcomes = {
      {"SUCCESS", "COMPLETED"}, {"FAILURE", "ERROR"}, {"CANCELLED", "CANCELLED"}};
  const auto found = outcomes.find(event_->getCodeMessage());
  return found == outcomes.end() ? std::string() : found->second;
}

Json::Value PLPostTransferRestCall::makeBody() {
  // The base writes its own trace line here, before the fields below are added, so at trace level
  // one call logs two bodies.
  Json::Value body = PLTransferEventRestCall::makeBody();
  // The transfer's end is sent even when its file id is not known, but never an empty id: the
  // request's "fileId", else the first file's, else none.
  std::string fileId = request().getProperty("fileId");
  if (fileId.empty()) fileId = request().getFirstFileId();
  // Made as an array from the start, so that with no id the field is sent as [] and not as null.
  Json::Value completed(Json::arrayValue);
  if (!fileId.empty())
    completed.append(fileId);
  else if (request().firstUnsentCallNotice())
    log_->warning("Post-transfer call sent without a completed file id: the transfer names none");
  body["completedFileIds"] = completed;
  body["fileNameCollisionsArray"] = Json::Value(Json::nullValue);
  body["transferEta"] = "0";
  log_->trace("Post Transfer rest call body: ", rest::maskValue(body));
  return body;
}
