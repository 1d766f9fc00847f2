/*
 * Obtains the portal's id for a transfer that is starting. setRequest must come first; execute
 * then builds the request, posts it through the send declared here and lets parseResponse take the
 * id from a 200 body. A refusal, another status code and an unreadable body all end in the same
 * empty text, so only the log tells them apart. The transfer request is kept, so a second execute
 * asks about the same one.
 */
#include "portal/PLTransferIdRestCall.h"

#include <stdexcept>

#include "config/JsonValueHelper.h"
#include "http/PercentEncode.h"
#include "http/RestLogMask.h"
#include "logging/LogText.h"
#include "portal/AutoDeliveryTransferRequest.h"

PLTransferIdRestCall::PLTransferIdRestCall(std::shared_ptr<PLUserSubscription> subscription)
    : ParcelonRestCall(std::move(subscription)), log_(logger::get_logger("PLTransferIdRestCall")) {}

Json::Value PLTransferIdRestCall::makeBody() const {
  Json::Value body(Json::objectValue);
  body["contentDelivery"] = "GROUPROOMS";
  body["downloadId"] = request_->getProperty("downloadId");
  body["packageId"] = request_->getProperty("packageId");
  body["portalId"] = portalUrl();
  body["status"] = "STARTING";
  return body;
}

RestRequest PLTransferIdRestCall::makeRequest() {
  // Checked before the first use, so a forgotten setRequest gives a named error and not a null
  // dereference; makeBody relies on this check.
  if (!request_) throw std::logic_error("PLTransferIdRestCall: no transfer request set");
  RestRequest request;
  // A download id "a&b" has to go out as "a%26b", or the "&" would start a new query parameter.
  request.url = subscriptionUrl("/package/" + rest::percentEncode(request_->getProperty("packageId")) +
                                "/transfer?downloadId=" + rest::percentEncode(request_->getProperty("downloadId")) +
                                "&skipQueueCheck=false");
  request.json["head"] = makeHeaders();
  request.json["body"] = makeBody();
  request.callType = PARCELON_TRANSFER_ID;
  log_->debug("PL transfer ID (Ops Admin ID) REST call body: ", rest::maskValue(request.json["body"]));
  return request;
}

// This overload hides the base's send of the same name, hence the qualified call.
std::shared_ptr<RestResponse> PLTransferIdRestCall::send(const RestRequest& request) {
  return ParcelonRestCall::send(PortalCall::Method::post, request);
}

std::string PLTransferIdRestCall::execute() {
  const std::shared_ptr<RestResponse> response = send(makeRequest());
  if (response->getStatusCode() == 200) return parseResponse(response->getBody());
  onFailure(response);
  return std::string();
}

std::string PLTransferIdRestCall::parseResponse(const std::string& body) {
  log_->debug("OpsAdmin id response: ", rest::maskBody(body));
  Json::Value reply;
  // An empty object ends here silently, while a non-empty one without "result" goes on to the
  // warning below.
  if (!JsonValueHelper::parseText(body, reply, false) || !reply.isObject() || reply.empty()) return std::string();
  try {
    // asString turns a number into text, so a "transferId" of 42 gives "42"; on an array or object
    // it throws, and the catch makes that empty text.
    if (reply["result"].asString() == "SUCCESS") return reply["transferId"].asString();
    log_->warning("Ops Admin ID REST call returned 200 but failed due to: ", logger::escaped(reply["resultCode"].asString()));
  } catch (const Json::Exception& error) {
    log_->debug("cannot parse Ops Admin ID REST response: ", error.what());
  }
  return std::string();
}
