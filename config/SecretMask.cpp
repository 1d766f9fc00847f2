#include "config/SecretMask.h"

#include <cstring>
#include <vector>

#include "platform/Utf16Codec.h"

namespace config {

namespace {

const char kMask[] = "******";

struct Frame {
  bool isObject;
  bool secret;          // everything inside is secret
  bool expectKey;       // objects: the next string is a member name
  bool memberSecret;    // objects: the member being read is secret
};

bool valueIsSecret(const Frame& frame) {
  if (frame.isObject && !frame.expectKey) return frame.memberSecret;
  return frame.secret;
}

// memchr, not strchr: strchr also finds the terminating NUL, so a NUL byte would count as a delimiter
// that no branch consumes, and the scan would stand still on it.
bool isDelimiter(char c) {
  static constexpr char delimiters[] = " \t\r\n,:{}[]\"/";
  return std::memchr(delimiters, c, sizeof delimiters - 1) != nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The member name that a JSON reader sees in the quoted text `raw` (quotes removed): escapes decoded,
// so that "tok\u0065n" is recognised as "token". A broken escape is kept as it is.
std::string decodedName(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  std::string out;
  std::u16string units;  // a run of \u escapes, converted together so that surrogate pairs join
  const auto flush = [&] {
    out += platform::utf16ToUtf8(units);
    units.clear();
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 5 < raw.size() && raw[i + 1] == 'u') {
      int value = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int digit = hexValue(raw[i + k]);
        ok = ok && digit >= 0;
        value = value * 16 + (digit < 0 ? 0 : digit);
      }
      if (ok) {
        units += static_cast<char16_t>(value);
        i += 5;
        continue;
      }
    }
    flush();
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      static const char escapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
      const char* found = std::strchr(escapes, raw[i + 1]);
      if (raw[i + 1] != '\0' && found != nullptr && (found - escapes) % 2 == 0) {
        out += found[1];
        ++i;
        continue;
      }
    }
    out += raw[i];
  }
  flush();
  return out;
}

}  // namespace

bool isSecretKey(const std::string& key) { return key == "tokens" || key == "token"; }

std::string maskSecretValues(const std::string& text) { return maskSecretValues(text, isSecretKey); }

std::string maskSecretValues(const std::string& text, const std::function<bool(const std::string&)>& isSecret) {
  std::string out;
  out.reserve(text.size());
  // The bottom frame stands for the document's top-level value.
  std::vector<Frame> stack{Frame{false, false, false, false}};
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    Frame& top = stack.back();
    const char c = text[i];
    if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const bool line = text[i + 1] == '/';
      std::size_t end = line ? text.find('\n', i + 2) : text.find("*/", i + 2);
      end = end == std::string::npos ? n : (line ? end : end + 2);
      out.append(text, i, end - i);
      i = end;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (end < n && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = end < n ? end + 1 : n;
      if (top.isObject && top.expectKey) {
        const std::size_t closing = end > i + 1 && end <= n && text[end - 1] == '"' ? end - 1 : end;
        top.memberSecret = top.secret || isSecret(decodedName(text.substr(i + 1, closing - i - 1)));
        out.append(text, i, end - i);
      } else if (valueIsSecret(top)) {
        out += '"';
        out += kMask;
        out += '"';
      } else {
        out.append(text, i, end - i);
      }
      i = end;
    } else if (c == ':' || c == ',') {
      if (top.isObject) {
        top.expectKey = c == ',';
        if (c == ',') top.memberSecret = false;
      }
      out += c;
      ++i;
    } else if (c == '{' || c == '[') {
      const bool secret = valueIsSecret(top);
      stack.push_back(Frame{c == '{', secret, c == '{', false});
      out += c;
      ++i;
    } else if (c == '}' || c == ']') {
      if (stack.size() > 1) stack.pop_back();
      out += c;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/') {
      out += c;
      ++i;
    } else {
      std::size_t end = i;
      while (end < n && !isDelimiter(text[end])) ++end;
      if (valueIsSecret(top) && text.compare(i, end - i, "null") != 0)
        out += kMask;
      else
        out.append(text, i, end - i);
      i = end;
    }
  }
  return out;
}

}  // namespace config
