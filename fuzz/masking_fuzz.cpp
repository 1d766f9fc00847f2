// The masking of secrets before they reach a log line: URL credentials, secret query parameters, REST
// bodies and the configuration's secret values.
//
// Properties:
// - every helper returns (terminates) and never throws, on any text;
// - masking credentials twice gives what masking them once gave; in a masked URL every query
//   parameter named as a secret has the value "******";
// - for a JSON document (strict syntax) whose secret members hold only texts, the masked text is a JSON
//   document of the same shape, every text inside a secret member is "******", and everything else is
//   unchanged.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/reader.h>

#include "config/SecretMask.h"
#include "fuzz/FuzzSupport.h"
#include "http/RestLogMask.h"

namespace {

using SecretRule = std::function<bool(const std::string&)>;

bool parseStrict(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// Whether every leaf inside a secret member is a text or null (numbers and literals masked to ******
// make the JSON invalid, by design: the log shows ****** in their place).
bool secretsHoldOnlyTexts(const Json::Value& value, bool secret, const SecretRule& isSecret) {
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!secretsHoldOnlyTexts(*it, secret || isSecret(it.name()), isSecret)) return false;
    return true;
  }
  if (value.isArray()) {
    for (const Json::Value& element : value)
      if (!secretsHoldOnlyTexts(element, secret, isSecret)) return false;
    return true;
  }
  return !secret || value.isString() || value.isNull();
}

// masked is original with every text inside a secret member replaced by "******".
bool maskedExactly(const Json::Value& original, const Json::Value& masked, bool secret, const SecretRule& isSecret) {
  if (original.type() != masked.type()) return false;
  if (original.isObject()) {
    if (original.getMemberNames() != masked.getMemberNames()) return false;
    for (auto it = original.begin(); it != original.end(); ++it)
      if (!maskedExactly(*it, masked[it.name()], secret || isSecret(it.name()), isSecret)) return false;
    return true;
  }
  if (original.isArray()) {
    if (original.size() != masked.size()) return false;
    for (Json::ArrayIndex i = 0; i < original.size(); ++i)
      if (!maskedExactly(original[i], masked[i], secret, isSecret)) return false;
    return true;
  }
  if (secret && original.isString()) return masked.asString() == rest::secretMask;
  return original == masked;
}

void checkJsonMasking(const std::string& text, const SecretRule& isSecret,
                      const std::function<std::string(const std::string&)>& mask) {
  // Not idempotent on broken text, by nature: a "******" next to a "/" can make a comment opener.
  const std::string once = mask(text);
  Json::Value original;
  if (!parseStrict(text, original) || !secretsHoldOnlyTexts(original, false, isSecret)) return;
  Json::Value masked;
  FUZZ_CHECK(parseStrict(once, masked));
  FUZZ_CHECK(maskedExactly(original, masked, false, isSecret));
}

// Every item of the query (from the first "?" to "#") named as a secret has the value "******".
bool secretParametersMasked(const std::string& url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return true;
  const std::size_t end = std::min(url.find('#', query), url.size());
  for (std::size_t start = query + 1; start <= end;) {
    std::size_t amp = url.find('&', start);
    if (amp == std::string::npos || amp > end) amp = end;
    const std::string item = url.substr(start, amp - start);
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos && rest::isSecretName(item.substr(0, equals)) &&
        item.substr(equals + 1) != rest::secretMask)
      return false;
    start = amp + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string credentials = rest::maskUrlCredentials(text);
  FUZZ_CHECK(rest::maskUrlCredentials(credentials) == credentials);
  const std::string url = rest::maskUrl(text);
  FUZZ_CHECK(secretParametersMasked(url));

  checkJsonMasking(text, rest::isSecretName, [](const std::string& t) { return rest::maskBody(t); });
  checkJsonMasking(text, config::isSecretKey, [](const std::string& t) { return config::maskSecretValues(t); });
  return 0;
}
