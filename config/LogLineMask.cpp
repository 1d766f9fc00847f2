#include "config/LogLineMask.h"

#include <memory>
#include <set>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "config/UrlMask.h"

namespace config {

namespace {

using SecretRule = std::function<bool(const std::string&)>;

const char kMask[] = "******";

// How deep masking follows JSON texts inside string values, and how deep a document may nest.
constexpr int kMaxEmbeddingDepth = 16;
constexpr int kMaxNesting = 200;
constexpr std::size_t kMaxNames = 24, kMaxNameLength = 64;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Whether `found(at, end)` holds for one of the text's words (runs of name characters), in order.
bool anyWord(const std::string& text, const std::function<bool(std::size_t at, std::size_t end)>& found) {
  for (std::size_t at = 0; at < text.size();) {
    if (!isNameChar(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (found(at, end)) return true;
    at = end;
  }
  return false;
}

// `c` itself, or as \u00XX when it is a control character.
void appendControlEscaped(std::string& out, char c) {
  static const char hex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    out += "\\u00";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  } else {
    out += c;
  }
}

void appendEscaped(std::string& out, const std::string& text) {
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        appendControlEscaped(out, c);
    }
  }
}

void appendQuoted(std::string& out, const std::string& text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

// The control characters of a text outside of JSON escaped as \u00XX.
std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) appendControlEscaped(out, c);
  return out;
}

// The member names of a text that is no JSON document: a word or a quoted word after "{", "," or the
// text's start and before ":", blanks between.
std::vector<std::string> namesIn(const std::string& text) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::size_t colon = text.find(':'); colon != std::string::npos && names.size() < kMaxNames;
       colon = text.find(':', colon + 1)) {
    std::size_t end = colon;
    while (end > 0 && isBlank(text[end - 1])) --end;
    const bool quoted = end > 0 && text[end - 1] == '"';
    if (quoted) --end;
    std::size_t start = end;
    while (start > 0 && isNameChar(text[start - 1])) --start;
    if (start == end || end - start > kMaxNameLength) continue;
    std::size_t before = start;
    if (quoted) {
      if (before == 0 || text[before - 1] != '"') continue;
      --before;
    }
    while (before > 0 && isBlank(text[before - 1])) --before;
    if (before > 0 && text[before - 1] != '{' && text[before - 1] != ',') continue;
    const std::string name = text.substr(start, end - start);
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

std::string notShown(const std::string& text) {
  std::string out = "(" + std::to_string(text.size()) + " bytes not shown: not one JSON document";
  const std::vector<std::string> names = namesIn(text);
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "; names: " : ", ") + names[i];
  return out + ")";
}

bool meantAsJson(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return (first != std::string::npos && (text[first] == '{' || text[first] == '[')) ||
         text.find('"') != std::string::npos;
}

class ValueMask {
 public:
  // masking: false to write the value as it is (the same form, nothing replaced).
  ValueMask(const SecretRule& isSecret, const std::string* source, int depth, bool masking = true)
      : isSecret_(isSecret), source_(source), depth_(depth), masking_(masking) {}

  void write(const Json::Value& value, bool secret, std::string& out) const {
    switch (value.type()) {
      case Json::nullValue: out += "null"; return;
      case Json::objectValue: {
        out += '{';
        bool first = true;
        std::set<std::string> written;
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (!first) out += ',';
          first = false;
          const std::string name = it.name();
          // (a name is shown, also inside a secret value; one that carries a JSON text is masked as one,
          // and numbered when that made it the same as one written before)
          const std::string shown = meantAsJson(name) ? maskedText(name) : name;
          std::string unique = shown;
          for (int k = 2; !written.insert(unique).second; ++k) unique = shown + " #" + std::to_string(k);
          appendQuoted(out, unique);
          out += ':';
          write(*it, secret || holdsSecretName(name, isSecret_), out);
        }
        out += '}';
        return;
      }
      case Json::arrayValue: {
        out += '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
          if (i > 0) out += ',';
          write(value[i], secret, out);
        }
        out += ']';
        return;
      }
      case Json::stringValue:
        appendQuoted(out, secret ? std::string(kMask) : maskedText(value.asString()));
        return;
      default:
        if (secret) appendQuoted(out, kMask);
        else out += scalarText(value);
    }
  }

  // A string of the document as a text of its own.
  std::string maskedText(const std::string& text) const {
    if (!masking_) return text;
    if (!meantAsJson(text)) return maskUrl(text, isSecret_);
    Json::Value inner;
    if (depth_ >= kMaxEmbeddingDepth || !parseStrictDocument(text, inner)) return notShown(text);
    std::string out;
    ValueMask(isSecret_, &text, depth_ + 1).write(inner, false, out);
    // A text that masking did not change keeps its bytes (its blanks, its order of members).
    static const SecretRule nothingSecret = [](const std::string&) { return false; };
    std::string unmasked;
    ValueMask(nothingSecret, &text, depth_ + 1, false).write(inner, false, unmasked);
    return out == unmasked ? text : out;
  }

 private:
  // A number or boolean as its document wrote it (when the value came from a text), else as the
  // writer does.
  std::string scalarText(const Json::Value& value) const {
    const std::ptrdiff_t start = value.getOffsetStart(), limit = value.getOffsetLimit();
    if (source_ != nullptr && start >= 0 && limit > start && static_cast<std::size_t>(limit) <= source_->size()) {
      const std::string text = source_->substr(static_cast<std::size_t>(start), static_cast<std::size_t>(limit - start));
      if (text.find_first_not_of("0123456789+-.eEtrufals") == std::string::npos) return text;
    }
    if (value.isBool()) return value.asBool() ? "true" : "false";
    if (value.isInt64() && value.isIntegral()) return Json::valueToString(value.asLargestInt());
    if (value.isUInt64() && value.isIntegral()) return Json::valueToString(value.asLargestUInt());
    return Json::valueToString(value.asDouble());
  }

  const SecretRule& isSecret_;
  const std::string* source_;
  int depth_;
  bool masking_;
};

// A text without structure: no bracket, quote, backslash or NUL, and every word naming a secret stands
// right before an "=" (a parameter, whose value the URL mask hides), also once percent-decoded.
bool isPlainText(const std::string& text, const SecretRule& isSecret) {
  if (text.find_first_of(std::string("{}[]\"\\\0", 7)) != std::string::npos) return false;
  std::string version = text;
  for (int round = 0; round < 4; ++round) {
    const bool secretWord = anyWord(version, [&](std::size_t at, std::size_t end) {
      return holdsSecretName(version.substr(at, end - at), isSecret) && (end >= version.size() || version[end] != '=');
    });
    if (secretWord) return false;
    std::string decoded;
    for (std::size_t at = 0; at < version.size(); ++at) {
      auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      if (version[at] == '%' && at + 2 < version.size() && hex(version[at + 1]) >= 0 && hex(version[at + 2]) >= 0) {
        decoded += static_cast<char>(hex(version[at + 1]) * 16 + hex(version[at + 2]));
        at += 2;
      } else {
        decoded += version[at];
      }
    }
    if (decoded == version) break;
    if (decoded.find_first_of(std::string("{}[]\"\\\0", 7)) != std::string::npos) return false;
    version = decoded;
  }
  return true;
}

// Whether the text holds a comment outside its strings (the reader skips some even in strict mode).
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

}  // namespace

bool parseStrictDocument(const std::string& text, Json::Value& root) {
  if (text.find('\0') != std::string::npos || hasComment(text)) return false;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = kMaxNesting;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && (root.isObject() || root.isArray());
  } catch (const std::exception&) {
    return false;  // nested deeper than the limit
  }
}

bool holdsSecretName(const std::string& name, const SecretRule& isSecret) {
  if (isSecret(name)) return true;
  return anyWord(name, [&](std::size_t at, std::size_t end) {
    return (at > 0 || end < name.size()) && isSecret(name.substr(at, end - at));
  });
}

std::string maskForLogLine(const std::string& text, const SecretRule& isSecret) {
  Json::Value root;
  if (parseStrictDocument(text, root)) {
    std::string out;
    out.reserve(text.size());
    ValueMask(isSecret, &text, 0).write(root, false, out);
    return out;
  }
  if (isPlainText(text, isSecret)) return escapeControls(maskUrl(text, isSecret));
  return notShown(text);
}

std::string maskValueForLogLine(const Json::Value& value, const SecretRule& isSecret) {
  std::string out;
  ValueMask mask(isSecret, nullptr, 0);
  if (value.isString()) appendQuoted(out, mask.maskedText(value.asString()));
  else mask.write(value, false, out);
  return out;
}

}  // namespace config
