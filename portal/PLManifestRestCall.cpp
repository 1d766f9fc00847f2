/*
 * Wraps a transfer's manifest text in a REST request and posts it to an address built from the
 * transfer's own ids. execute drives the steps: check that the call may be sent, parse the text
 * and clear its token, add the headers, post. The reply then goes to onSuccess or onFailure.
 */
#include "portal/PLManifestRestCall.h"

#include "config/JsonValueHelper.h"
#include "http/PercentEncode.h"
#include "http/RestLogMask.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/ManifestObject.h"
#include "portal/ManifestRestCall.h"

PLManifestRestCall::PLManifestRestCall(std::shared_ptr<PLUserSubscription> subscription,
                                       std::shared_ptr<AutoDeliveryTransferRequest> request)
    : ParcelonRestCall(std::move(subscription)),
      request_(std::move(request)),
      log_(logger::get_logger("PLManifestRestCall")) {}

std::string PLManifestRestCall::makeUrl() const {
  // Each id is encoded on its own, so a slash inside one cannot split it into two path segments.
  return subscriptionUrl("/package/" + rest::percentEncode(request_->getProperty("packageId")) + "/transfer/" +
                         rest::percentEncode(request_->getPlId()) + "/stat");
}

Json::Value PLManifestRestCall::makeBody(const std::string& manifest) {
  Json::Value body;
  if (!JsonValueHelper::parseText(manifest, body, false)) {
    log_->error("Failed to parse manifest: a text of ", manifest.size(), " bytes that is not JSON");
    // Drops whatever the failed parse left behind; a null body also skips the token step, which
    // needs an object.
    body = Json::Value();
  }
  // The manifest file keeps the endpoint's token sealed; the portal gets it clear, in this request only.
  if (body.isObject() && body.isMember(ManifestObject::MANIFEST_TOKEN_KEY) &&
      body[ManifestObject::MANIFEST_TOKEN_KEY].isString())
    body[ManifestObject::MANIFEST_TOKEN_KEY] =
        ManifestRestCall::clearToken(body[ManifestObject::MANIFEST_TOKEN_KEY].asString());
  // The token is clear by now, so the body may reach the log only through maskValue.
  if (log_->is_enabled(logger::debug))
    log_->debug("Transfer manifest rest call: ", rest::maskValue(body));
  Json::Value json(Json::objectValue);
  json["head"] = makeHeaders();
  json["body"] = body;
  return json;
}

RestRequest PLManifestRestCall::makeRequest(const std::string& manifest) {
  RestRequest request;
  request.callType = TRANSFER_MANIFEST;
  request.compress = true;
  request.json = makeBody(manifest);
  request.url = makeUrl();
  return request;
}

std::shared_ptr<RestResponse> PLManifestRestCall::send(const RestRequest& request) {
  return ParcelonRestCall::send(PortalCall::Method::post, request);
}

void PLManifestRestCall::onSuccess(const std::string&) {}

void PLManifestRestCall::execute(const std::string& manifest) {
  // Tested first, so a call without its ids never has its manifest parsed or its token cleared.
  if (!mayBeSent(*request_, request_->missingPortalId(), TRANSFER_MANIFEST)) return;
  const std::shared_ptr<RestResponse> response = send(makeRequest(manifest));
  if (response->getStatusCode() == 200) {
    onSuccess(response->getBody());
    return;
  }
  onFailure(response);
}
