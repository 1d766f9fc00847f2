// The masking of secrets before they reach a log line: URL credentials, secret query parameters, REST
// bodies and the configuration's secret values.
//
// Properties:
// - every helper returns (terminates) and never throws, on any text;
// - masking credentials twice gives what masking them once gave; in a masked URL every query
//   parameter named as a secret has the value "******";
// - for a JSON document (strict syntax) whose secret members hold only texts, the masked text is a JSON
//   document of the same shape, every text inside a secret member is "******", and everything else is
//   unchanged (for the REST mask, which also looks into JSON texts carried as strings, strings and
//   member names that hold a quote may change);
// - the masked text is one line;
// - malformed JSON built from the same input with planted secrets (missing and doubled commas, members
//   in arrays and without braces, stray brackets, comments, values behind commas and closers, JSON
//   texts inside strings, escaped names, and the whole cut off at any byte) shows none of them: every
//   secret is made of 'Q's, which nothing else in the text holds, and no 'Q' survives the local link's
//   mask (TransferConfigMask), nor the REST mask on texts without embedded JSON;
// - the same after one byte of the planted text is deleted or one of '"', '\\', ':', ',', brackets,
//   blanks, '=', '/', '*', NUL is inserted, anywhere but inside a secret name or (deletions) right
//   beside one (a name cut in two or glued to another word is no secret name any more): the mask of
//   a text that is no JSON document works on the text itself.

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "config/JsonValueHelper.h"
#include "config/SecretMask.h"
#include "fuzz/FuzzSupport.h"
#include "http/RestLogMask.h"
#include "http/TransferConfigMask.h"

namespace {

using SecretRule = std::function<bool(const std::string&)>;

// JSON has no comments (the reader skips them inside objects even in its strict mode).
bool hasComment(const std::string& text) {
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\') ++at;
    } else if (text[at] == '/' && (text[at + 1] == '/' || text[at + 1] == '*')) {
      return true;
    }
  }
  return false;
}

bool parseStrict(const std::string& text, Json::Value& out) {
  if (hasComment(text)) return false;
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

// Whether the mask under test also looks into strings.
bool deepMask = false;

// masked is original with every text inside a secret member replaced by "******".
bool maskedExactly(const Json::Value& original, const Json::Value& masked, bool secret, const SecretRule& isSecret) {
  if (original.type() != masked.type()) return false;
  if (original.isObject()) {
    // A name that holds a JSON text is masked by its own rule too: such an object keeps its size.
    if (deepMask)
      for (const std::string& name : original.getMemberNames())
        if (name.find('"') != std::string::npos) return original.size() == masked.size();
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
  if (deepMask && original.isString() && masked.isString() && original.asString().find('"') != std::string::npos)
    return true;  // a JSON text inside a string, masked by its own rule
  return original == masked;
}

void checkJsonMasking(const std::string& text, const SecretRule& isSecret,
                      const std::function<std::string(const std::string&)>& mask) {
  // Not idempotent on broken text, by nature: a "******" next to a "/" can make a comment opener.
  const std::string once = mask(text);
  FUZZ_CHECK(once.find_first_of("\r\n") == std::string::npos);
  // The JSON reader takes a NUL byte for the end of the text and reads no further; the mask reads on
  // (and shows the NUL escaped), so such a text is no JSON document for this property.
  Json::Value original;
  if (text.find('\0') != std::string::npos || !parseStrict(text, original) ||
      !secretsHoldOnlyTexts(original, false, isSecret))
    return;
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

// Builds malformed JSON with planted secrets from the input. Every secret value consists of 'Q's (or
// holds them inside a well-formed value); no other piece holds a 'Q'.
class PlantedText {
 public:
  PlantedText(FuzzedDataProvider& input, bool embedded) : input_(input), embedded_(embedded) {}

  // The text, and in `names` the [begin, end) spans of every secret name in it.
  std::string build(std::vector<std::pair<std::size_t, std::size_t>>& names) {
    std::string marked;
    for (int pieces = 0; pieces < 64 && input_.remaining_bytes() > 0; ++pieces) marked += piece(0);
    std::string text;
    for (const char c : marked) {
      if (c == kNameStart) names.emplace_back(text.size(), text.size());
      else if (c == kNameEnd) names.back().second = text.size();
      else text += c;
    }
    return text;
  }
  std::string build() {
    std::vector<std::pair<std::size_t, std::size_t>> names;
    return build(names);
  }

 private:
  // Names secret to both masks first, then those only the local link's mask knows.
  std::string secretName() {
    static const char* const names[] = {
        "password", "Password", "token", "apiKey", "key", "api_key", "com.tessarin.interactivetransfer.engine.password",
        "tok\\u0065n", "pass\\u0077ord", "iv", "com.tessarin.interactivetransfer.engine.service_data",
        "com.tessarin.interactivetransfer.engine.storage.config"};
    const std::size_t both = 9;
    const std::size_t last = embedded_ ? sizeof names / sizeof names[0] - 1 : both - 1;
    return std::string(1, kNameStart) + names[input_.ConsumeIntegralInRange<std::size_t>(0, last)] + kNameEnd;
  }
  std::string qs() { return std::string(input_.ConsumeIntegralInRange<std::size_t>(1, 6), 'Q'); }
  std::string blank() {
    static const char* const blanks[] = {"", " ", "\n", "\t ", " /* c */ ", "/**/", " // c\n"};
    return blanks[input_.ConsumeIntegralInRange<std::size_t>(0, sizeof blanks / sizeof blanks[0] - 1)];
  }
  // What may stand between a secret name's colon and its value: none of it is a value.
  std::string beforeValue() {
    static const char* const junk[] = {"", " ", ",", "}", "]", " , ", "\n", "/* x */"};
    return junk[input_.ConsumeIntegralInRange<std::size_t>(0, sizeof junk / sizeof junk[0] - 1)];
  }
  // A secret value: a string, a word, a number-like word, or a well-formed object or array of them.
  std::string secretValue(int depth) {
    switch (input_.ConsumeIntegralInRange<int>(0, depth < 2 ? 4 : 1)) {
      case 0: return "\"" + qs() + "\"";
      case 1: return qs();
      case 2: return "{\"a\":\"" + qs() + "\",\"b\":" + secretValue(depth + 1) + "}";
      case 3: return "[" + secretValue(depth + 1) + "," + qs() + "]";
      default: return "{\"" + secretName() + "\":" + secretValue(depth + 1) + "}";
    }
  }
  std::string member(int depth) {
    return "\"" + secretName() + "\"" + blank() + ":" + blank() + beforeValue() + blank() + secretValue(depth);
  }
  // The escaped form of a text inside a string literal.
  static std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out;
  }
  std::string piece(int depth) {
    // (Comments come whole, from blank(): a comment opened here could take a name and leave its value,
    // and then the value is, to any reader, no value of that name.)
    static const char* const plain[] = {"{", "}", "[", "]", ",", ":", " ", "\n", "\"name\"", "\"v\"", "12",
                                        "true", "null", ",,", "\"a\":\"b\"", "/* x */", "*"};
    const int kind = input_.ConsumeIntegralInRange<int>(0, embedded_ && depth < 3 ? 3 : 2);
    if (kind == 0) return plain[input_.ConsumeIntegralInRange<std::size_t>(0, sizeof plain / sizeof plain[0] - 1)];
    if (kind == 1 || kind == 2) return member(depth);
    // A JSON text carried in a string value, itself malformed and holding secrets.
    std::string inner;
    const int count = input_.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < count && input_.remaining_bytes() > 0; ++i) inner += piece(depth + 1);
    return "\"payload\":\"" + escaped(inner) + "\"";
  }

  // Marks around each secret name while the text is built (bytes no piece holds otherwise).
  static constexpr char kNameStart = '\x01', kNameEnd = '\x02';

  FuzzedDataProvider& input_;
  const bool embedded_;
};

bool holdsSecret(const std::string& masked) { return masked.find('Q') != std::string::npos; }

void checkPlanted(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool embedded = input.ConsumeBool();
  const int change = input.ConsumeIntegralInRange<int>(0, 2);  // none, a deletion, an insertion
  const char inserted = "\"\\:,{}[] \n'=/*\0"[input.ConsumeIntegralInRange<int>(0, 14)];
  const std::size_t where = input.ConsumeIntegral<std::size_t>();
  std::vector<std::pair<std::size_t, std::size_t>> names;
  std::string text = PlantedText(input, embedded).build(names);
  if (change != 0 && !text.empty()) {
    const std::size_t at = where % (text.size() + (change == 2 ? 1 : 0));
    bool inName = false;
    // (deleting a byte beside a name may glue it to the word next to it: another name then)
    for (const auto& name : names) inName = inName || (change == 1 ? at + 1 >= name.first && at <= name.second
                                                                     : at > name.first && at < name.second);
    if (!inName) text = change == 1 ? text.erase(at, 1) : text.insert(at, 1, inserted);
  }
  const std::size_t cut = input.ConsumeIntegralInRange<std::size_t>(0, text.size());
  if (input.ConsumeBool()) text.resize(cut);
  const std::string masked = TransferConfigMask::mask(text);
  if (holdsSecret(masked)) {
    std::fprintf(stderr, "text: %s\nmasked: %s\n", JsonValueHelper::compactText(Json::Value(text)).c_str(),
                 masked.c_str());
    FUZZ_CHECK(!holdsSecret(masked));
  }
  FUZZ_CHECK(masked.find_first_of("\r\n") == std::string::npos);
  if (!embedded) FUZZ_CHECK(!holdsSecret(rest::maskBody(text)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkPlanted(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string credentials = rest::maskUrlCredentials(text);
  FUZZ_CHECK(rest::maskUrlCredentials(credentials) == credentials);
  const std::string url = rest::maskUrl(text);
  FUZZ_CHECK(secretParametersMasked(url));

  deepMask = true;
  checkJsonMasking(
      text, [](const std::string& name) { return config::holdsSecretName(name, rest::isSecretName); },
      [](const std::string& t) { return rest::maskBody(t); });
  deepMask = false;
  checkJsonMasking(text, config::isSecretKey, [](const std::string& t) { return config::maskSecretValues(t); });
  return 0;
}
