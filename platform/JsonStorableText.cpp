/*
 * Finds text that would not survive being written to a JSON file, and describes where it is
 * without showing a string's value. findIn walks the document, asks unstorableReason about each
 * name and string, and stops at the first complaint. printableText makes the names fit for the
 * message.
 */
#include "platform/JsonStorableText.h"

#include <cstdio>

#include "platform/Utf16Codec.h"

namespace platform {

std::string unstorableReason(const std::string& text, bool isName, NulInNames nul) {
  if (!isWellFormedUtf8(text)) return "is not valid UTF-8";
  if (isName && nul == NulInNames::cut && text.find('\0') != std::string::npos) return "holds a NUL byte";
  return std::string();
}

// Escaping the backslash and the quote as well keeps the result unambiguous inside quotes: a"b
// becomes a\x22b, and a real backslash cannot pass for an escape.
std::string printableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      out += c;
    } else {
      // Backslash, x, two digits and the terminator fill the five bytes exactly.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

namespace {

// `path` is the printable name of the member that holds `value` ("" for the document itself). The
// recursion is as deep as the document, which the JSON reader bounds (1000 levels).
std::string findIn(const Json::Value& value, const std::string& path, NulInNames nul) {
  const std::string where = path.empty() ? std::string() : " under \"" + path + "\"";
  if (value.isString()) {
    const std::string reason = unstorableReason(value.asString(), false, nul);
    return reason.empty() ? reason : "a text" + where + " " + reason;
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = it.name();
      const std::string reason = unstorableReason(name, true, nul);
      if (!reason.empty()) return "member name \"" + printableText(name) + "\"" + where + " " + reason;
      // The path grows by ".name" for members and "[i]" for elements, as in "tokens.list[2]"; a
      // name at the top gets no leading dot.
      std::string found = findIn(*it, path.empty() ? printableText(name) : path + "." + printableText(name), nul);
      if (!found.empty()) return found;
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      std::string found = findIn(value[i], path + "[" + std::to_string(i) + "]", nul);
      if (!found.empty()) return found;
    }
  }
  return std::string();
}

}  // namespace

std::string findUnstorableText(const Json::Value& value, NulInNames nul) { return findIn(value, "", nul); }

}  // namespace platform
