/*
 * Checks the engine properties of a page's request, changing the passed object only by removing
 * the log path. apply stops at the first property that breaks its rule and returns its name, so an
 * empty result means the request may go on.
 */
#include "portal/PageEngineProperties.h"

#include <exception>

#include "config/JsonValueHelper.h"
#include "http/Url.h"
#include "portal/ManifestRestCall.h"
#include "portal/PlainName.h"

namespace {

bool hasBlankOrControl(const std::string& text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass as below 0x20;
    // the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

bool PageEngineProperties::isHttpsUrl(const std::string& text) {
  if (!ManifestRestCall::isHttpsEndpoint(text) || hasBlankOrControl(text)) return false;
  try {
    return !rest::url::fromString(text).host().empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::string PageEngineProperties::apply(Json::Value& properties) {
  if (!properties.isObject()) return std::string();
  // Removal comes before the checks, so the log path is gone even when a later property is
  // refused.
  properties.removeMember(LOGGING_PATH);
  if (const Json::Value* id = JsonValueHelper::findMember(properties, JS_ID)) {
    if (!id->isString() || !portal::isPlainName(id->asString(), portal::kMaxPlainIdLength)) return JS_ID;
  }
  for (const char* endpoint : {MANIFEST_ENDPOINT, METRICS_ENDPOINT}) {
    const Json::Value* value = JsonValueHelper::findMember(properties, endpoint);
    if (!value) continue;
    if (!value->isString()) return endpoint;
    const std::string text = value->asString();
    if (!text.empty() && !isHttpsUrl(text)) return endpoint;
  }
  return std::string();
}
