#include "config/SecretMask.h"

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

// memchr, not strchr: strchr also finds the terminating NUL, so a NUL byte would count as a delimiter
// that no branch consumes, and the scan would stand still on it.
bool isDelimiter(char c) {
  static constexpr char delimiters[] = " \t\r\n,:{}[]\"/";
  return std::memchr(delimiters, c, sizeof delimiters - 1) != nullptr;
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
        top.memberSecret = top.secret || isSecret(text.substr(i + 1, closing - i - 1));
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
