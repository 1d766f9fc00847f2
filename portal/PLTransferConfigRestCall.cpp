/*
 * Asks for a transfer configuration and turns the answer into a transfer request, in a fixed
 * sequence whose variable steps the direction classes supply. execute posts what makeRequest gives
 * and hands a 200 body to parseResponse, which parses it, has isSuccess judge it and lets
 * applyDirectionProperties finish the new request. Callers must tell three outcomes apart: a
 * usable request, one with the folder-access flag set, and null.
 */
#include "portal/PLTransferConfigRestCall.h"

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "logging/LogText.h"
#include "portal/AutoDeliveryTransferRequest.h"

PLTransferConfigRestCall::PLTransferConfigRestCall(std::shared_ptr<PLUserSubscription> subscription)
    : ParcelonRestCall(std::move(subscription)), log_(logger::get_logger("PLTransferConfigRestCall")) {}

RestRequest PLTransferConfigRestCall::configRequest(const std::string& ownPath, const Json::Value& body,
                                                    RestCallType type) {
  RestRequest request;
  request.url = subscriptionUrl(ownPath);
  // This assignment replaces the whole object, so it has to come before "body" is added.
  request.json = makeHead();
  request.json["body"] = body;
  request.callType = type;
  return request;
}

std::shared_ptr<AutoDeliveryTransferRequest> PLTransferConfigRestCall::execute() {
  const std::shared_ptr<RestResponse> response = send(PortalCall::Method::post, makeRequest());
  // A 200 only makes the body worth reading; the verdict is in its "result", so null can come back
  // here too.
  if (response->getStatusCode() == 200) return parseResponse(response->getBody());
  onFailure(response);
  return nullptr;
}

bool PLTransferConfigRestCall::isSuccess(const Json::Value& reply, bool parsed) const {
  // The object test comes before isMember because JsonCpp does not allow member access on an array
  // or a plain value.
  if (!parsed || !reply.isObject() || !reply.isMember("result")) return false;
  const Json::Value& result = reply["result"];
  if (result.isString() && result.asString() == "SUCCESS") return true;
  // On a const value a missing member reads as null and is not added, so an absent code is logged
  // as empty text.
  const Json::Value& code = reply["resultCode"];
  log_->warning("Transfer config rest call error: ", logger::escaped(code.isString() ? code.asString() : std::string()));
  return false;
}

std::shared_ptr<AutoDeliveryTransferRequest> PLTransferConfigRestCall::parseResponse(const std::string& body) {
  log_->debug("Transfer config response: ", TransferConfigMask::mask(body));
  Json::Value reply;
  const bool parsed = JsonValueHelper::parseText(body, reply, false);
  if (isSuccess(reply, parsed)) {
    auto request = std::make_shared<AutoDeliveryTransferRequest>(body);
    request->setConfigProperty(TransferConfigProperties::GENERATE_MANIFEST, "true");
    applyDirectionProperties(*request);
    return request;
  }
  // isSuccess has already logged the code by now. This is the one refusal that still yields a
  // request, which lets the caller tell it from a plain failure.
  if (parsed && reply.isObject() && reply["resultCode"].isString() &&
      reply["resultCode"].asString() == NO_FOLDER_ACCESS) {
    auto deferred = std::make_shared<AutoDeliveryTransferRequest>(body);
    deferred->setFolderAccessError(true);
    return deferred;
  }
  return nullptr;
}
