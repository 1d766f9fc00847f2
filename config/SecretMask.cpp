#include "config/SecretMask.h"

#include <cstdint>
#include <cstring>
#include <vector>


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

// (strchr finds the terminator too: a NUL byte is no delimiter, it is part of a scalar.)
bool isDelimiter(char c) { return c != '\0' && std::strchr(" \t\r\n,:{}[]\"/", c) != nullptr; }

// How deep masking follows JSON texts inside string values.
constexpr int kMaxEmbeddingDepth = 16;

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool readHex4(const std::string& text, std::size_t at, std::uint32_t& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// The content of a JSON string literal (without its quotes) unescaped; false for a broken escape.
bool unescape(const std::string& literal, std::string& out) {
  out.clear();
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= literal.size()) return false;
    switch (literal[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t code = 0;
        if (!readHex4(literal, i + 1, code)) return false;
        i += 4;
        std::uint32_t low = 0;
        if (code >= 0xD800 && code < 0xDC00 && i + 2 < literal.size() && literal[i + 1] == '\\' &&
            literal[i + 2] == 'u' && readHex4(literal, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else if (code >= 0xD800 && code < 0xE000) {
          code = 0xFFFD;  // a lone surrogate
        }
        appendUtf8(out, code);
        break;
      }
      default: return false;
    }
  }
  return true;
}

// The member name that a JSON reader sees in the quoted text `raw` (quotes removed): escapes decoded,
// so that "tok\u0065n" is recognised as "token". A name with a broken escape is taken as it stands.
std::string memberName(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  std::string name;
  return unescape(raw, name) ? name : raw;
}

void escapeInto(const std::string& text, std::string& out) {
  static const char hex[] = "0123456789abcdef";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
}

std::string maskText(const std::string& text, const std::function<bool(const std::string&)>& isSecret, int depth);

// A string value that is not secret: kept, or, when it holds a JSON object or array whose masking
// changes it, written again with the masked text.
void appendPlainString(std::string& out, const std::string& text, std::size_t begin, std::size_t end,
                       const std::function<bool(const std::string&)>& isSecret, int depth) {
  const bool closed = end - begin >= 2 && text[end - 1] == '"';
  if (depth < kMaxEmbeddingDepth && closed) {
    const std::string literal = text.substr(begin + 1, end - begin - 2);
    const std::size_t first = literal.find_first_not_of(" \t\r\n");
    std::string inner;
    if (first != std::string::npos && (literal[first] == '{' || literal[first] == '[' || literal[first] == '\\') &&
        unescape(literal, inner)) {
      const std::size_t start = inner.find_first_not_of(" \t\r\n");
      if (start != std::string::npos && (inner[start] == '{' || inner[start] == '[')) {
        const std::string masked = maskText(inner, isSecret, depth + 1);
        if (masked != inner) {
          out += '"';
          escapeInto(masked, out);
          out += '"';
          return;
        }
      }
    }
  }
  out.append(text, begin, end - begin);
}

}  // namespace

bool isSecretKey(const std::string& key) { return key == "tokens" || key == "token"; }

std::string maskSecretValues(const std::string& text) { return maskSecretValues(text, isSecretKey); }

std::string maskSecretValues(const std::string& text, const std::function<bool(const std::string&)>& isSecret) {
  return maskText(text, isSecret, kMaxEmbeddingDepth);
}

std::string maskSecretValuesDeep(const std::string& text, const std::function<bool(const std::string&)>& isSecret) {
  return maskText(text, isSecret, 0);
}

namespace {

// The masking walk; `depth` counts the JSON texts this one is embedded in (kMaxEmbeddingDepth: look
// into no string values).
std::string maskText(const std::string& text, const std::function<bool(const std::string&)>& isSecret, int depth) {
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
        top.memberSecret = top.secret || isSecret(memberName(text.substr(i + 1, closing - i - 1)));
        out.append(text, i, end - i);
      } else if (valueIsSecret(top)) {
        out += '"';
        out += kMask;
        out += '"';
      } else {
        appendPlainString(out, text, i, end, isSecret, depth);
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
      if (end == i) ++end;  // always move on
      if (valueIsSecret(top) && text.compare(i, end - i, "null") != 0)
        out += kMask;
      else
        out.append(text, i, end - i);
      i = end;
    }
  }
  return out;
}

}  // namespace

}  // namespace config
