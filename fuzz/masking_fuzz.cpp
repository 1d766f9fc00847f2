// The masking of secrets before they reach a log line: URL credentials, secret parameters, REST
// bodies, the local link's texts and the configuration's values (config::maskForLogLine, the one path).
//
// Properties (what the product promises, for any text):
// - every helper returns (terminates) and never throws;
// - masking credentials twice gives what masking them once gave; in a masked URL every parameter of
//   the query or fragment ("&" or ";" between them) whose name, percent-decoded and with its brackets
//   as word breaks, names a secret has the value "******";
// - the masked text is one line;
// - a text that is one strict JSON document is shown as a strict JSON document of the same shape:
//   every value inside a secret member is "******" (null stays null), every other number, boolean
//   and null unchanged, every string that is not meant as JSON (no quote, no "{" or "[" first) and
//   holds no "=" or "@" unchanged, and every string meant as JSON shown by these same rules (a strict
//   document inside it, to a depth of 16) or by its length and names only. Where a member stands
//   decides whether it is secret: an inserted "}" that moves a member out of the secret object makes
//   a document in which that member is not secret, and the mask follows that document;
// - for a strict document built from the input whose planted secrets all stand inside secret members
//   (nested, in arrays, inside documents carried as strings, in URLs), no 'Q' is shown;
// - a text that is no strict document is shown by its length and names only ("(<N> bytes not shown:
//   not one JSON document; names: ...)"), every name listed standing in the text before a ":"; or,
//   when it holds no bracket, quote, backslash or NUL, as a plain text. So no value of it is shown:
//   for malformed JSON built from the input with planted secrets (made of 'Q's, which nothing else
//   in the text holds: missing and doubled commas, members in arrays and without braces, stray
//   brackets, comments, values behind commas and closers, JSON texts inside strings, escaped names,
//   one byte deleted or inserted, the whole cut off at any byte), no 'Q' is shown but in such a name.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "config/JsonValueHelper.h"
#include "config/LogLineMask.h"
#include "fuzz/FuzzSupport.h"
#include "http/RestLogMask.h"
#include "http/TransferConfigMask.h"

namespace {

using SecretRule = std::function<bool(const std::string&)>;

const char kNotShown[] = " bytes not shown: not one JSON document";

bool isSecret(const std::string& name) { return config::holdsSecretName(name, rest::isSecretName); }

// The strict reading the log lines take (its own tests hold what it accepts).
bool parseStrict(const std::string& text, Json::Value& out) { return config::parseStrictDocument(text, out); }

bool meantAsJson(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return (first != std::string::npos && (text[first] == '{' || text[first] == '[')) ||
         text.find('"') != std::string::npos;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-'; }

// Whether `name` stands in `text` right before a ':' (quotes, backslashes and blanks between).
bool standsBeforeColon(const std::string& text, const std::string& name) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    std::size_t end = at + name.size();
    while (end < text.size() && (text[end] == '"' || text[end] == '\\' || text[end] == ' ' || text[end] == '\t' ||
                                 text[end] == '\r' || text[end] == '\n'))
      ++end;
    if (end < text.size() && text[end] == ':') return true;
  }
  return false;
}

// `shown` is the "not shown" form of `text`: its length and names, each standing before a ':'.
bool shownByLengthAndNames(const std::string& text, const std::string& shown) {
  const std::string head = "(" + std::to_string(text.size()) + kNotShown;
  if (shown.compare(0, head.size(), head) != 0 || shown.empty() || shown.back() != ')') return false;
  std::string rest = shown.substr(head.size(), shown.size() - head.size() - 1);
  if (rest.empty()) return true;
  if (rest.compare(0, 9, "; names: ") != 0) return false;
  rest = rest.substr(9) + ", ";
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t comma = rest.find(", ", at);
    const std::string name = rest.substr(at, comma - at);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar) || !standsBeforeColon(text, name))
      return false;
    at = comma + 2;
  }
  return true;
}

bool isPlain(const std::string& text) { return text.find_first_of(std::string("{}[]\"\\\0", 7)) == std::string::npos; }

bool shownAsPromised(const std::string& text, const std::string& shown, int depth);

// `masked` is `original` shown by the rules above (`secret`: inside a secret member).
bool maskedExactly(const Json::Value& original, const Json::Value& masked, bool secret, int depth) {
  if (original.isNull()) return masked.isNull();
  if (original.isObject()) {
    if (!masked.isObject() || original.size() != masked.size()) return false;
    for (const std::string& name : original.getMemberNames())
      if (meantAsJson(name)) return true;  // (such names are masked and numbered; the size stays)
    for (auto it = original.begin(); it != original.end(); ++it) {
      const std::string name = it.name();
      const Json::Value* inMasked = masked.find(name.data(), name.data() + name.size());
      if (inMasked == nullptr || !maskedExactly(*it, *inMasked, secret || isSecret(name), depth)) return false;
    }
    return true;
  }
  if (original.isArray()) {
    if (!masked.isArray() || original.size() != masked.size()) return false;
    for (Json::ArrayIndex i = 0; i < original.size(); ++i)
      if (!maskedExactly(original[i], masked[i], secret, depth)) return false;
    return true;
  }
  if (secret) return masked.isString() && masked.asString() == rest::secretMask;
  if (!original.isString()) return original == masked;
  if (!masked.isString()) return false;
  const std::string text = original.asString();
  if (meantAsJson(text)) return shownAsPromised(text, masked.asString(), depth + 1);
  if (text.find('=') == std::string::npos && text.find('@') == std::string::npos) return masked == original;
  return true;  // masked as URLs are
}

bool shownAsPromised(const std::string& text, const std::string& shown, int depth) {
  // (one line at the top: a text inside a string is escaped there)
  if (depth == 0 && shown.find_first_of("\r\n") != std::string::npos) return false;
  Json::Value original;
  if (depth <= 16 && parseStrict(text, original)) {
    Json::Value masked;
    return parseStrict(shown, masked) && maskedExactly(original, masked, false, depth);
  }
  if (depth == 0 && isPlain(text)) return true;
  return shownByLengthAndNames(text, shown);
}

// No 'Q' in a text shown, but in the names of a "not shown" form.
bool showsAQ(const std::string& shown) {
  std::string outside = shown;
  for (std::size_t at = outside.find("; names: "); at != std::string::npos; at = outside.find("; names: ", at)) {
    const std::size_t end = outside.find(')', at);
    outside.erase(at, (end == std::string::npos ? outside.size() : end) - at);
  }
  return outside.find('Q') != std::string::npos;
}

// Every item of the query and fragment (from the first "?") named as a secret has the value "******".
bool secretParametersMasked(const std::string& url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return true;
  for (std::size_t start = query + 1; start <= url.size();) {
    std::size_t end = url.find_first_of("&;#", start);
    if (end == std::string::npos) end = url.size();
    const std::string item = url.substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos && item.find_first_of(" \t\r\n\"'<>,/?") == std::string::npos) {
      std::string name = item.substr(0, equals);
      for (char& c : name)
        if (c == '[' || c == ']') c = ' ';
      if (isSecret(name) && item.substr(equals + 1) != rest::secretMask) return false;
    }
    start = end + 1;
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
  for (const std::string& masked : {TransferConfigMask::mask(text), rest::maskBody(text)}) {
    const bool promised = shownAsPromised(text, masked, 0);
    Json::Value parsed;
    // (a strict document shows what its rule keeps; any other text no value)
    const bool leaks = !parseStrict(text, parsed) && showsAQ(masked);
    if (!promised || leaks) {
      std::fprintf(stderr, "text: %s\nmasked: %s\n", JsonValueHelper::compactText(Json::Value(text)).c_str(),
                   masked.c_str());
      FUZZ_CHECK(promised);
      FUZZ_CHECK(!leaks);
    }
  }
}

// A strict document built from the input whose secrets (made of 'Q's) all stand inside secret
// members: at any depth, in arrays, and inside strict documents carried as string values (escaped
// once per level). Nothing of them may be shown.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string wellFormed(FuzzedDataProvider& input, int depth) {
  static const char* const names[] = {"password", "token", "apiKey", "sessionKey", "tok\\u0065n", "client_secret",
                                      "X-Auth-Token", "com.tessarin.interactivetransfer.engine.storage.config"};
  static const char* const values[] = {"\"Q\"", "[\"QQ\",\"QQQ\"]", "{\"a\":\"QQ\",\"b\":[\"Q\"]}", "\"{\\\"a\\\":\\\"QQ\\\"}\"",
                                       "\"https://u:QQ@h/?a=QQ\"", "\"QQ{\""};
  std::string out = "{";
  const int count = input.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    if (i > 0) out += ",";
    out += "\"m" + std::to_string(i) + "\":";  // (every member's name differs from the others)
    switch (input.ConsumeIntegralInRange<int>(0, depth < 4 ? 4 : 1)) {
      case 0: out += std::string("{\"") + names[input.ConsumeIntegralInRange<std::size_t>(0, 7)] + "\":" +
                     values[input.ConsumeIntegralInRange<std::size_t>(0, 5)] + "}";
        break;
      case 1: out += input.ConsumeBool() ? "\"plain\"" : "[1,true,null,\"https://h/p?x=1\"]"; break;
      case 2: out += quoted(wellFormed(input, depth + 1)); break;
      case 3: out += "[" + wellFormed(input, depth + 1) + "]"; break;
      default: out += wellFormed(input, depth + 1);
    }
  }
  return out + "}";
}

void checkWellFormed(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = wellFormed(input, 0);
  for (const std::string& masked : {TransferConfigMask::mask(text), rest::maskBody(text)}) {
    if (masked.find('Q') != std::string::npos) {
      std::fprintf(stderr, "text: %s\nmasked: %s\n", text.c_str(), masked.c_str());
      FUZZ_CHECK(masked.find('Q') == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkPlanted(data, size);
  checkWellFormed(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string credentials = rest::maskUrlCredentials(text);
  FUZZ_CHECK(rest::maskUrlCredentials(credentials) == credentials);
  FUZZ_CHECK(secretParametersMasked(rest::maskUrl(text)));

  const std::string masked = rest::maskBody(text);
  if (!shownAsPromised(text, masked, 0)) {
    std::fprintf(stderr, "text: %s\nmasked: %s\n", JsonValueHelper::compactText(Json::Value(text)).c_str(),
                 masked.c_str());
    FUZZ_CHECK(false);
  }
  Json::Value parsed;
  if (parseStrict(text, parsed)) {
    Json::Value again;
    FUZZ_CHECK(parseStrict(config::maskValueForLogLine(parsed, isSecret), again));
  }
  return 0;
}
