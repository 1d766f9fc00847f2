/*
 * Builds and sends the PUT that carries file metadata to an address partly chosen by the page.
 * checkEndpoint is the gate: makeRequest runs it before it joins any text into the URL, and it can
 * be called alone to refuse a request early. stringMember reads the members for both, so a value
 * is checked and used in the same form.
 */
#include "portal/PLMetadataRestCall.h"

#include <stdexcept>

#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/base/ServiceContainer.h"
#include "portal/PLRestRequestBuilder.h"
#include "portal/PortalCall.h"

namespace {

const char* const kPortalUrl = "portalurl";
const char* const kEndpoint = "endpoint";
const char* const kToken = "token";

// A missing or null member gives empty text; a number is refused, where asString alone would turn
// 5 into "5".
std::string stringMember(const Json::Value& info, const char* name) {
  const Json::Value& value = info[name];
  if (!value.isNull() && !value.isString()) throw std::invalid_argument(std::string("\"") + name + "\" is not a string");
  return value.asString();
}

bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  // Searched as plain text, so "a..b" is refused as well as "../a", while "media/info" passes.
  for (const char* part : {"..", "?", "#", "\\", "//"})
    if (path.find(part) != std::string::npos) return false;
  // Without the cast, a UTF-8 byte such as 0xC3 is -61 where char is signed and would count as a
  // control character.
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

PLMetadataRestCall::PLMetadataRestCall() : log_(logger::get_logger("PLMetadataRestCall")) {}

void PLMetadataRestCall::checkEndpoint(const Json::Value& endpointInfo) {
  if (!endpointInfo.isObject()) throw std::invalid_argument("the endpoint information is not an object");
  if (!PortalCall::isHostLabel(stringMember(endpointInfo, kPortalUrl)))
    throw std::invalid_argument("\"portalurl\" is not a portal host label");
  if (!isSafeRelativePath(stringMember(endpointInfo, kEndpoint)))
    throw std::invalid_argument("\"endpoint\" is not a relative REST path");
  // Called only for its throw on a token that is not a string; a missing token passes.
  stringMember(endpointInfo, kToken);
}

Json::Value PLMetadataRestCall::makeBody(const Json::Value& metadata, const std::string& token) {
  Json::Value json(Json::objectValue);
  json["head"] = PLRestRequestBuilder().makeHeaders(token);
  json["body"] = metadata;
  return json;
}

RestRequest PLMetadataRestCall::makeRequest(const Json::Value& metadata, const Json::Value& endpointInfo) {
  checkEndpoint(endpointInfo);
  const IJsonConfig* config = ServiceContainer::resolve<IJsonConfig>();
  if (config == nullptr) throw std::out_of_range("no IJsonConfig registered");
  RestRequest request;
  request.callType = METADATA;
  request.compress = false;
  request.url = "https://" + stringMember(endpointInfo, kPortalUrl) + "." + config->getRestServer() +
                config->getRestVersionV5() + stringMember(endpointInfo, kEndpoint);
  request.json = makeBody(metadata, stringMember(endpointInfo, kToken));
  if (log_->is_enabled(logger::trace)) {
    // Masked in a copy, because request.json itself must go out with the real header.
    Json::Value shown = request.json;
    shown["head"]["Authorization"] = "******";
    log_->trace("metadata request", JsonValueHelper::compactLine(shown));
  }
  return request;
}

std::shared_ptr<RestResponse> PLMetadataRestCall::send(const Json::Value& metadata, const Json::Value& endpointInfo) {
  const RestRequest request = makeRequest(metadata, endpointInfo);
  return PortalCall::send(PortalCall::Method::put, request, stringMember(endpointInfo, kPortalUrl));
}
