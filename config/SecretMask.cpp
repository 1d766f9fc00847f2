#include "config/SecretMask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace config {

namespace {

const char kMask[] = "******";

// How deep masking follows JSON texts inside string values.
constexpr int kMaxEmbeddingDepth = 16;

using SecretRule = std::function<bool(const std::string&)>;

// (strchr finds the terminator too: a NUL byte is no delimiter, it is part of a scalar.)
bool isDelimiter(char c) { return c != '\0' && std::strchr(" \t\r\n,:{}[]\"/", c) != nullptr; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the comment that starts at `at` ("//" to the line end, "/*" to "*/" or the text's end),
// or `at` when none starts there.
std::size_t commentEnd(const std::string& text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '/' || (text[at + 1] != '/' && text[at + 1] != '*')) return at;
  if (text[at + 1] == '/') {
    const std::size_t end = text.find('\n', at + 2);
    return end == std::string::npos ? text.size() : end;
  }
  const std::size_t end = text.find("*/", at + 2);
  return end == std::string::npos ? text.size() : end + 2;
}

// The end of the string literal that opens at `at` (after its closing quote, or the text's end when it
// has none).
std::size_t stringEnd(const std::string& text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return end < text.size() ? end + 1 : text.size();
}

// Whether a ':' follows `at`, blanks and comments skipped: the token before it is a member name.
bool colonFollows(const std::string& text, std::size_t at) {
  while (at < text.size()) {
    if (isBlank(text[at])) {
      ++at;
    } else {
      const std::size_t end = commentEnd(text, at);
      if (end == at) return text[at] == ':';
      at = end;
    }
  }
  return false;
}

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

// The content of a JSON string literal (without its quotes) unescaped. False for a broken escape; the
// text up to it is in `out` then, and an unknown escape stands for its character, so that a literal
// cut off in the middle of an escape still gives everything before the cut.
bool unescape(const std::string& literal, std::string& out) {
  out.clear();
  out.reserve(literal.size());
  bool whole = true;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= literal.size()) return false;
    switch (literal[i]) {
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
      case '"':
      case '\\':
      case '/': out += literal[i]; break;
      default:
        out += literal[i];
        whole = false;
    }
  }
  return whole;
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

// One level of nesting. A secret member name makes the values after it secret: the first value that
// follows, wherever it stands (Scan::awaiting), and every further one at the same level until a comma
// or the level's end (pending). Everything inside a secret value is secret (secret).
struct Frame {
  bool isObject;
  bool secret;     // everything inside is secret
  bool expectKey;  // objects: the next token is a member name by its position
  bool pending;    // a secret member's values are being read at this level
};

// The masking walk over one text. It follows JSON's structure where the text has one and decides
// what a token is from what surrounds it, never from a state that broken text can mislead for long:
// a string or word followed by ':' (or standing where an object expects a name) is a member name,
// whatever came before it; a secret name makes the next value secret even across a comma or a
// closing bracket; a string, word or comment left open at the end is masked like a whole one.
class Scan {
 public:
  // depth: how many JSON texts this one is embedded in; deep: whether string values are looked into.
  Scan(const std::string& text, const SecretRule& isSecret, int depth, bool deep)
      : text_(text), isSecret_(isSecret), depth_(depth), deep_(deep), oneLine_(depth == 0) {}

  std::string run() {
    out_.reserve(text_.size());
    // The bottom frame stands for the document's top level (members without braces are read there).
    stack_.push_back(Frame{false, false, false, false});
    const std::size_t n = text_.size();
    // Line breaks at the very end (a writer's last line feed) are left out of a one-line result.
    const std::size_t last = oneLine_ ? text_.find_last_not_of("\r\n") : std::string::npos;
    const std::size_t contentEnd = last == std::string::npos ? (oneLine_ ? 0 : n) : last + 1;
    while (at_ < n) {
      const char c = text_[at_];
      const std::size_t comment = commentEnd(text_, at_);
      if (comment != at_) {
        appendComment(comment);
      } else if (c == '"') {
        onString(stringEnd(text_, at_));
      } else if (c == ':' || c == ',') {
        Frame& top = stack_.back();
        if (top.isObject) top.expectKey = c == ',';
        if (c == ',') top.pending = false;
        out_ += c;
        ++at_;
      } else if (c == '{' || c == '[') {
        const bool secret = valueIsSecret();
        awaiting_ = false;
        stack_.push_back(Frame{c == '{', secret, c == '{', false});
        out_ += c;
        ++at_;
      } else if (c == '}' || c == ']') {
        if (stack_.size() > 1) stack_.pop_back();
        out_ += c;
        ++at_;
      } else if (isBlank(c) || c == '/') {
        const bool lineBreak = c == '\n' || c == '\r';
        if (!lineBreak || !oneLine_) out_ += c;
        else if (at_ < contentEnd) out_ += ' ';
        ++at_;
      } else {
        std::size_t end = at_;
        while (end < n && !isDelimiter(text_[end])) ++end;
        if (end == at_) ++end;  // always move on
        onWord(end);
      }
    }
    return std::move(out_);
  }

 private:
  bool valueIsSecret() const {
    const Frame& top = stack_.back();
    return awaiting_ || top.secret || top.pending;
  }

  // Whether the token that ends at `end` is a member name (inside a secret value: only a string
  // where its object expects one).
  bool isName(std::size_t end) const {
    const Frame& top = stack_.back();
    if (top.secret) return top.isObject && top.expectKey && colonFollows(text_, end);
    return colonFollows(text_, end) || (top.isObject && top.expectKey);
  }

  // A token in a value's place that is followed by ':' after all: whatever follows is the value of a
  // member whose name was secret itself.
  void nameAfterSecret(std::size_t end) {
    if (colonFollows(text_, end)) {
      awaiting_ = true;
      stack_.back().pending = true;
    }
  }

  void onName(const std::string& name) {
    Frame& top = stack_.back();
    top.expectKey = false;
    if (top.secret) return;
    top.pending = isSecret_(name);
    if (top.pending) awaiting_ = true;
  }

  void onString(std::size_t end) {
    const bool secret = valueIsSecret();
    if (!secret && isName(end)) {
      const std::size_t closing = end > at_ + 1 && text_[end - 1] == '"' ? end - 1 : end;
      onName(memberName(text_.substr(at_ + 1, closing - at_ - 1)));
      appendPlainString(end);  // a name may carry a JSON text too
    } else if (secret && !awaiting_ && stack_.back().secret && isName(end)) {
      // A name inside a secret object stays; a secret one makes its value secret wherever it stands,
      // also after the object has ended.
      const std::size_t closing = end > at_ + 1 && text_[end - 1] == '"' ? end - 1 : end;
      stack_.back().expectKey = false;
      if (isSecret_(memberName(text_.substr(at_ + 1, closing - at_ - 1)))) awaiting_ = true;
      appendPlainString(end);
    } else if (secret) {
      awaiting_ = false;
      out_ += '"';
      out_ += kMask;
      out_ += '"';
      nameAfterSecret(end);
    } else {
      appendPlainString(end);
    }
    at_ = end;
  }

  void onWord(std::size_t end) {
    const bool secret = valueIsSecret();
    if (!secret && isName(end)) {
      onName(text_.substr(at_, end - at_));
      appendKept(end);
    } else if (secret) {  // (names are strings: a word inside a secret value is a value)
      awaiting_ = false;
      if (text_.compare(at_, end - at_, "null") == 0)
        out_ += "null";
      else
        out_ += kMask;
      nameAfterSecret(end);
    } else {
      appendKept(end);
    }
    at_ = end;
  }

  // A comment is masked as a text of its own: a member written inside it hides its value too, and
  // the comment cannot change how the text around it is read.
  void appendComment(std::size_t end) {
    const bool block = text_[at_ + 1] == '*';
    const std::size_t bodyEnd = block && end >= at_ + 4 && text_.compare(end - 2, 2, "*/") == 0 ? end - 2 : end;
    out_.append(text_, at_, 2);
    out_ += Scan(text_.substr(at_ + 2, bodyEnd - at_ - 2), isSecret_, depth_, deep_).run();
    out_.append(text_, bodyEnd, end - bodyEnd);
    at_ = end;
  }

  // A string that is not secret (a value, or a member name): kept, or, when it holds a JSON text (its
  // content has quotes once unescaped) whose masking changes it, written again with the masked text. A string cut off at
  // the end, or in the middle of an escape, is read up to the cut.
  void appendPlainString(std::size_t end) {
    const bool closed = end - at_ >= 2 && text_[end - 1] == '"';
    const std::size_t literalEnd = closed ? end - 1 : end;
    if (deep_ && std::memchr(text_.data() + at_ + 1, '\\', literalEnd - at_ - 1) != nullptr) {
      std::string inner;
      unescape(text_.substr(at_ + 1, literalEnd - at_ - 1), inner);
      if (inner.find('"') != std::string::npos) {
        const std::string masked =
            depth_ < kMaxEmbeddingDepth ? Scan(inner, isSecret_, depth_ + 1, deep_).run() : std::string(kMask);
        if (masked != inner) {
          out_ += '"';
          escapeInto(masked, out_);
          if (closed) out_ += '"';
          return;
        }
      }
    }
    appendKept(end);
  }

  // The token from at_ to `end` as it stands, but with its control characters (a string's raw line
  // break, a NUL byte in a word) written as \u00XX escapes: the masked text is one line, and a JSON
  // text stays the same JSON text.
  void appendKept(std::size_t end) {
    static const char hex[] = "0123456789abcdef";
    for (std::size_t k = at_; k < end; ++k) {
      const unsigned char c = static_cast<unsigned char>(text_[k]);
      if (!oneLine_ || (c >= 0x20 && c != 0x7F)) {
        out_ += static_cast<char>(c);
      } else {
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 0xF];
      }
    }
  }

  const std::string& text_;
  const SecretRule& isSecret_;
  const int depth_;
  const bool deep_;
  // The outermost text is made one line; a text embedded in a string is escaped again as a whole.
  const bool oneLine_;
  std::string out_;
  std::vector<Frame> stack_;
  std::size_t at_ = 0;
  bool awaiting_ = false;  // a secret name was read and its value has not come yet
};

// Whether a comment stands outside the text's strings (the JSON reader skips comments inside
// objects even in its strict mode; JSON has none).
bool hasComment(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '"') {
      at = stringEnd(text, at);
    } else if (commentEnd(text, at) != at) {
      return true;
    } else {
      ++at;
    }
  }
  return false;
}

bool parsesAsJson(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;  // the reader would stop there
  if (hasComment(text)) return false;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    return false;  // nested deeper than the reader goes
  }
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// The length of a blank or an escaped one ("\\n", "\\t", ... of a JSON text carried as a string) at
// `at`, else 0.
std::size_t blankAt(const std::string& text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (isBlank(text[at])) return 1;
  // (a run of backslashes: the escape of an escape, in a JSON text nested deeper)
  std::size_t letter = at;
  while (letter < text.size() && text[letter] == '\\') ++letter;
  if (letter > at && letter < text.size() && text[letter] != '\0' && std::strchr("nrtbf", text[letter]) != nullptr)
    return letter + 1 - at;
  return 0;
}

bool isSeparator(char c) { return c == '"' || c == '\\' || c == '\'' || c == ':' || c == '=' || isBlank(c); }

// (Not a line break: a comment may stand between a name and its value.)
bool isValueDelimiter(char c) { return c == ',' || c == ';' || c == '&'; }

// Whether a member name (quoted or not, followed by ':' or '=') starts at `at`, blanks skipped: what
// makes a delimiter the end of the value before it.
bool memberFollows(const std::string& text, std::size_t at) {
  while (at < text.size()) {
    if (const std::size_t blank = blankAt(text, at)) at += blank;
    else if (text[at] == '"' || text[at] == '\\' || text[at] == '\'') ++at;
    else break;
  }
  const std::size_t name = at;
  while (at < text.size() && isNameChar(text[at])) ++at;
  if (at == name) return false;
  while (at < text.size() && (text[at] == '"' || text[at] == '\\' || text[at] == '\'' || isBlank(text[at]))) ++at;
  return at < text.size() && (text[at] == ':' || text[at] == '=');
}

// Whether what follows `at` (blanks skipped) is where a value ends: the text's end, a member name, a
// delimiter that a member name follows, or further closing brackets that one of these follows.
bool boundaryAt(const std::string& text, std::size_t at) {
  for (;; ++at) {
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at >= text.size()) return true;
    if (text[at] != '}' && text[at] != ']') break;
  }
  if (isValueDelimiter(text[at])) return memberFollows(text, at + 1);
  return memberFollows(text, at);
}

// Where the value that starts at `at` ends, read on the text itself (see maskForLogLine).
std::size_t valueEnd(const std::string& text, std::size_t at, bool quoted) {
  // Brackets count also inside quotes: a lost or added quote must not make a nested value look closed.
  // And only a value that holds a letter, digit, quote or bracket ends: slashes, stars and blanks
  // before a delimiter are the rest of a broken comment, and the value comes after them.
  // A ':' in the value itself means a member of an object whose opening bracket was lost: then only
  // a closing bracket ends the value, never a delimiter between its members.
  int depth = 0;
  bool something = false, member = false;
  for (std::size_t p = at; p < text.size(); ++p) {
    const char c = text[p];
    const bool ends = !quoted && depth == 0 && something;
    if (ends && c == ':') member = true;
    something = something || isNameChar(c) || c == '"' || c == '{' || c == '[';
    if (c == '\\') {
      ++p;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (ends && boundaryAt(text, p + 1)) return p;
      if (depth > 0) --depth;
    } else if (ends && !member && isValueDelimiter(c) && memberFollows(text, p + 1)) {
      return p;
    }
  }
  return text.size();
}

void appendEscaped(std::string& out, const std::string& text, std::size_t from, std::size_t to) {
  static const char hex[] = "0123456789abcdef";
  for (std::size_t k = from; k < to; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Skips the separators between a name and its value (quotes, backslashes, blanks, ':', '=' and
// comments that end) from `at`; `quotes` counts the quotes skipped, `bodies` (when given) gets the
// comments' bodies.
std::size_t skipSeparators(const std::string& text, std::size_t at, int& quotes, Ranges* bodies = nullptr) {
  while (at < text.size()) {
    // Only a comment that ends is skipped: a "//" one at a line break or a backslash (in a JSON
    // text carried as a string its line break is "\\n"), a block one at its "*/". One left open may
    // be a value that lost a byte.
    // A comment that holds quotes, brackets or delimiters may be a value whose comment lost a byte
    // of its closer: it is read as the value.
    std::size_t comment = std::string::npos, bodyEnd = std::string::npos;
    if (text[at] == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      bodyEnd = text.find("*/", at + 2);
      if (bodyEnd != std::string::npos) comment = bodyEnd + 2;
    } else if (text[at] == '/' && at + 1 < text.size() && text[at + 1] == '/') {
      comment = bodyEnd = text.find_first_of("\r\n\\", at + 2);
      // (a backslash ends it only as the escape of a line break)
      if (comment != std::string::npos && text[comment] == '\\') {
        std::size_t letter = comment;
        while (letter < text.size() && text[letter] == '\\') ++letter;
        if (letter >= text.size() || (text[letter] != 'n' && text[letter] != 'r')) comment = std::string::npos;
      }
    }
    if (comment != std::string::npos &&
        text.find_first_of("\"{}[],:", at + 2) < bodyEnd)
      comment = std::string::npos;
    if (comment != std::string::npos) {
      if (bodies != nullptr) bodies->emplace_back(at + 2, bodyEnd);
      at = comment;
    } else if (const std::size_t blank = blankAt(text, at)) {
      at += blank;
    } else if (isSeparator(text[at])) {
      quotes += text[at] == '"';
      ++at;
    } else {
      break;
    }
  }
  return at;
}

// The end of the last word in [from, to) that is a secret name, or npos.
std::size_t lastSecretWordEnd(const std::string& text, std::size_t from, std::size_t to, const SecretRule& isSecret,
                              bool& quotedName) {
  std::size_t found = std::string::npos;
  for (std::size_t at = from; at < to;) {
    if (!isNameChar(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < to && isNameChar(text[end])) ++end;
    const std::string word = text.substr(at, end - at);
    const bool escape = at > 0 && text[at - 1] == '\\';
    if (isSecret(word) || (escape && word.size() > 1 && isSecret(word.substr(1)))) {
      found = end;
      quotedName = at > 0 && text[at - 1] == '"';
    }
    at = end;
  }
  return found;
}

// The end of what a secret name that ends at `nameEnd` makes secret: its value; when that is empty
// at a delimiter (a value behind a stray comma or bracket), the next one; and when the value holds a
// secret name of its own (a value lost its quote and a name stands in it), that name's value too.
std::size_t secretEnd(const std::string& text, std::size_t nameEnd, bool nameQuoted, const SecretRule& isSecret) {
  std::size_t from = nameEnd, reach = nameEnd;
  for (int round = 0; round < 3 && from < text.size(); ++round) {
    // The first quote closes a quoted name, the next one opens a quoted value.
    int quotes = round == 0 && nameQuoted ? -1 : 0;
    const std::size_t start = skipSeparators(text, from, quotes);
    const std::size_t stop = valueEnd(text, start, quotes > 0 && quotes % 2 == 1);
    if (stop > start) {
      reach = std::max(reach, stop);
      bool quotedName = false;
      const std::size_t inner = lastSecretWordEnd(text, start, stop, isSecret, quotedName);
      if (inner == std::string::npos) return reach;
      from = inner;  // moves on: every round starts further on
      nameQuoted = quotedName;
      round = -1;
      continue;
    }
    reach = std::max(reach, start);
    from = start + 1;  // the stray delimiter
  }
  return std::max(reach, std::min(from, text.size()));
}

std::string maskTextItself(const std::string& text, const SecretRule& isSecret) {
  if (text.find("\\u") != std::string::npos) return "(" + std::to_string(text.size()) + " bytes not shown)";
  // Brackets that do not pair up, in number or kind (one lost or added), leave no end of a value to
  // trust: the first secret name hides the whole rest of the text.
  std::string open;
  bool balanced = true;
  for (std::size_t at = 0; at < text.size() && balanced; ++at) {
    const char c = text[at];
    if (c == '{' || c == '[') open += c;
    else if (c == '}' || c == ']') balanced = !open.empty() && open.back() == (c == '}' ? '{' : '[');
    if (balanced && (c == '}' || c == ']')) open.pop_back();
  }
  balanced = balanced && open.empty();
  // Nor does a JSON text carried as a string inside a broken one: its escaped quotes hide where its
  // strings end.
  balanced = balanced && text.find("\\\"") == std::string::npos;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!isNameChar(text[at])) {
      appendEscaped(out, text, at, at + 1);
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && isNameChar(text[end])) ++end;
    const std::string word = text.substr(at, end - at);
    const bool escape = at > 0 && text[at - 1] == '\\';
    const bool nameQuoted = at > 0 && text[at - 1] == '"';
    out += word;
    at = end;
    if (!isSecret(word) && !(escape && word.size() > 1 && isSecret(word.substr(1)))) continue;
    // The name's separators stay, the rest of what it makes secret is masked. So are the bodies of
    // the comments among the separators: a value whose comment before it lost a byte of its closer
    // ("/* x * value /* y */") stands inside one.
    int quotes = nameQuoted ? -1 : 0;
    Ranges bodies;
    const std::size_t maskFrom = skipSeparators(text, at, quotes, &bodies);
    const std::size_t stop = balanced ? secretEnd(text, at, nameQuoted, isSecret) : text.size();
    for (const auto& body : bodies) {
      appendEscaped(out, text, at, body.first);
      if (body.second > body.first) out += kMask;
      at = body.second;
    }
    appendEscaped(out, text, at, maskFrom);
    at = maskFrom;
    if (stop > maskFrom) {
      // A quoted value keeps its quotes, also one cut off at the text's end.
      out += kMask;
      if ((stop - maskFrom > 1 && text[stop - 1] == '"') || (stop == text.size() && quotes > 0 && quotes % 2 == 1))
        out += '"';
      at = stop;
    }
  }
  return out;
}

}  // namespace

bool holdsSecretName(const std::string& name, const SecretRule& isSecret) {
  if (isSecret(name)) return true;
  for (std::size_t at = 0; at < name.size();) {
    if (!isNameChar(name[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < name.size() && isNameChar(name[end])) ++end;
    if ((at > 0 || end < name.size()) && isSecret(name.substr(at, end - at))) return true;
    at = end;
  }
  return false;
}

std::string maskForLogLine(const std::string& text, const SecretRule& isSecret) {
  const SecretRule byWords = [&isSecret](const std::string& name) { return holdsSecretName(name, isSecret); };
  if (parsesAsJson(text)) return maskSecretValuesDeep(text, byWords);
  return maskTextItself(text, byWords);
}

bool isSecretKey(const std::string& key) { return key == "tokens" || key == "token"; }

std::string maskSecretValues(const std::string& text) { return maskSecretValues(text, isSecretKey); }

std::string maskSecretValues(const std::string& text, const SecretRule& isSecret) {
  return Scan(text, isSecret, 0, false).run();
}

std::string maskSecretValuesDeep(const std::string& text, const SecretRule& isSecret) {
  return Scan(text, isSecret, 0, true).run();
}

}  // namespace config
