/*
 * Turns a manifest into a JSON POST and returns the reply's status and body. send checks the
 * endpoint first, then makeRequest gathers the URL and the body, for which makeBody opens the
 * token through clearToken. The opened token lives in the request's own JSON, apart from the
 * manifest object.
 */
#include "portal/ManifestRestCall.h"

#include <stdexcept>

#include "common/DataProtection.h"
#include "config/JsonValueHelper.h"
#include "http/IHttpClientAdapter.h"
#include "http/RestLogMask.h"
#include "logging/LogText.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ManifestObject.h"

namespace {

constexpr const char* kAuthorization = "Authorization";

}  // namespace

ManifestRestCall::ManifestRestCall() : log_(logger::get_logger("ManifestRestCall")) {}

bool ManifestRestCall::isHttpsEndpoint(const std::string& url) {
  static const std::string scheme = "https://";
  return url.size() > scheme.size() && JsonValueHelper::lowerCase(url.substr(0, scheme.size())) == scheme;
}

std::string ManifestRestCall::clearToken(const std::string& stored) {
  std::string clear;
  try {
    // Both a false result and an exception lead to the stored text; whatever was put into clear by
    // then is dropped.
    if (DataProtection().unprotect(stored, clear)) return clear;
  } catch (const std::exception& e) {
    logger::get_logger("ManifestRestCall")->error("Cannot open the manifest token, it is sent as stored: ", e.what());
  }
  return stored;
}

Json::Value ManifestRestCall::makeBody(const std::shared_ptr<ManifestObject>& manifest) {
  const std::string token = clearToken(manifest->getManifestToken());
  Json::Value json(Json::objectValue);
  json["head"][kAuthorization] = "Bearer " + token;
  // getDocument returns a copy, so the next line replaces the token in the request and leaves the
  // manifest as it was.
  json["body"] = manifest->getDocument();
  json["body"][ManifestObject::MANIFEST_TOKEN_KEY] = token;
  if (log_->is_enabled(logger::trace)) {
    // A second copy is masked for the log, because json itself must keep the real token; the level
    // test spares that copy when trace is off.
    Json::Value shown = json;
    shown["head"][kAuthorization] = rest::secretMask;
    shown["body"][ManifestObject::MANIFEST_TOKEN_KEY] = rest::secretMask;
    log_->trace("Transfer manifest rest call: ", JsonValueHelper::compactLine(shown));
  }
  return json;
}

RestRequest ManifestRestCall::makeRequest(const std::shared_ptr<ManifestObject>& manifest) {
  RestRequest request;
  request.url = manifest->getManifestEndpoint();
  request.json = makeBody(manifest);
  request.callType = TRANSFER_MANIFEST;
  request.compress = true;
  return request;
}

std::shared_ptr<RestResponse> ManifestRestCall::send(const std::shared_ptr<ManifestObject>& manifest) {
  const std::string endpoint = manifest->getManifestEndpoint();
  // Tested before makeRequest, so for a refused endpoint the token is not even opened. The
  // endpoint text comes from the file, hence the masking and escaping before it enters the body
  // and the log.
  if (!isHttpsEndpoint(endpoint)) {
    auto refused = std::make_shared<RestResponse>();
    refused->setStatusCode(kRefusedStatus);
    refused->setBody("manifest endpoint is not an https URL: \"" + logger::escaped(rest::maskUrl(endpoint)) + "\"");
    log_->error("Transfer manifest not sent: ", refused->getBody());
    return refused;
  }
  const std::shared_ptr<RestResponse> response =
      ServiceContainer::resolve<IHttpClientAdapter>()->post(makeRequest(manifest));
  log_->trace("manifest response msg: ", logger::escaped(rest::maskBody(response->getBody())));
  return response;
}
