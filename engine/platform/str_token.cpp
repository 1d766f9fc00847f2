/*
 * Splits a text into tokens without changing or allocating anything. str_next_token finds where a
 * token starts, how long it is and which kind it has; str_copy_token needs that same kind to know
 * what to strip; str_get_token chains the two. The caller's *position is the sole state carried
 * from one call to the next.
 */
#include "engine/platform/str_token.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The enclosure flag of an opening character, or 0.
int32_t opening_flag(char c) {
  switch (c) {
    case '"':
      return STR_TOK_DQUOTE;
    case '\'':
      return STR_TOK_SQUOTE;
    case '(':
      return STR_TOK_PAREN;
    case '[':
      return STR_TOK_BRACKET;
    case '{':
      return STR_TOK_BRACE;
    case '<':
      return STR_TOK_ANGLE;
    default:
      return 0;
  }
}

// Quotes fall through to the default and close themselves, which is what makes the doubled-quote
// test in str_next_token work.
char closing_of(char c) {
  switch (c) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return c;
  }
}

// The returned bit becomes the kind of a plain token. With neither separator flag set, a plain
// token runs to the end of the text.
int32_t separator_kind(char c, int32_t flags) {
  if ((flags & STR_TOK_BLANKS) != 0 && is_blank(c)) return STR_TOK_BLANKS;
  if ((flags & STR_TOK_COMMA) != 0 && c == ',') return STR_TOK_COMMA;
  return 0;
}

constexpr int32_t QUOTES = STR_TOK_DQUOTE | STR_TOK_SQUOTE;

}  // namespace

const char* str_next_token(const char* text, int32_t* position, int32_t flags, int32_t* length, int32_t* kind) {
  if (text == nullptr || position == nullptr || *position < 0) return nullptr;
  int32_t p = *position;
  // When commas alone separate, leading blanks stay in the token: " a,b" starts with " a".
  if ((flags & STR_TOK_BLANKS) != 0) {
    while (is_blank(text[p])) ++p;
  }
  if (text[p] == '\0') {
    *position = p;
    return nullptr;
  }
  const int32_t start = p;
  const int32_t open = opening_flag(text[p]);
  int32_t k;
  // An enclosure counts at the first character of a token and with its flag set; otherwise the
  // character is plain text.
  if (open != 0 && (flags & open) != 0) {
    const char opener = text[p];
    const char closer = closing_of(opener);
    k = open;
    ++p;
    bool closed = false;
    if ((open & QUOTES) != 0) {
      while (text[p] != '\0') {
        if (text[p] == closer) {
          // Looking one ahead stays inside the text because text[p] is not the NUL. For "a""b"
          // with its outer quotes, p steps from 2 to 4 and the length is 6.
          if (text[p + 1] == closer) {  // a doubled quote belongs to the token
            p += 2;
            continue;
          }
          ++p;
          closed = true;
          break;
        }
        ++p;
      }
    } else {
      // Just this bracket's own pair is counted. For (a(b)c) the depth goes 1, 2, 1, 0 and the
      // length is 7.
      int depth = 1;
      while (text[p] != '\0') {
        const char c = text[p++];
        if (c == opener) {
          ++depth;
        } else if (c == closer && --depth == 0) {
          closed = true;
          break;
        }
      }
    }
    if (!closed) k |= STR_TOK_UNTERMINATED;
    if (length != nullptr) *length = p - start;
    // Taking the separator here makes (a),b continue at b instead of giving an empty token in
    // between.
    if (closed && text[p] != '\0' && separator_kind(text[p], flags) != 0) ++p;
  } else {
    k = 0;
    // A separator at the start gives a token of length 0, so "a,,b" yields "a", "" and "b".
    while (text[p] != '\0') {
      const int32_t sep = separator_kind(text[p], flags);
      if (sep != 0) {
        k = sep;
        break;
      }
      ++p;
    }
    if (length != nullptr) *length = p - start;
    if (text[p] == '\0') {
      k |= STR_TOK_LAST;
    } else {
      ++p;  // past the separator
    }
  }
  if (kind != nullptr) *kind = k;
  *position = p;
  return text + start;
}

int32_t str_copy_token(const char* token, int32_t length, int32_t kind, char* destination, int32_t* size) {
  if (token == nullptr || destination == nullptr || size == nullptr || length < 0 || *size < 1) return -1;
  // The mask 0xFC keeps the six enclosure bits, 0x4 to 0x80, and drops the separator, last and
  // unterminated bits.
  const int32_t enclosure = kind & 0xFC;
  const char* from = token;
  int32_t n = length;
  if (enclosure != 0 && n > 0) {
    ++from;
    --n;
    // An unterminated token has no closing character to remove, so its last character is kept.
    if ((kind & STR_TOK_UNTERMINATED) == 0 && n > 0) --n;
  }
  const bool quoted = (enclosure & QUOTES) != 0;
  const char quote = quoted ? token[0] : '\0';
  const int32_t room = *size - 1;
  int32_t out = 0;
  int32_t i = 0;
  while (i < n && out < room) {
    destination[out++] = from[i];
    // A doubled quote is copied once and stepped over twice; the i + 1 < n test keeps the
    // look-ahead inside the token.
    i += quoted && from[i] == quote && i + 1 < n && from[i + 1] == quote ? 2 : 1;
  }
  destination[out] = '\0';
  *size = out;
  // The input index is compared, not out, because doubled quotes make the copy shorter than n.
  return i >= n ? 1 : 0;
}

// *size is the capacity on entry and the copied length on return, so a caller looping over tokens
// must set it again before each call.
int32_t str_get_token(const char* text, int32_t* position, int32_t flags, char* destination, int32_t* size) {
  if (size == nullptr || *size <= 1) return -1;
  int32_t length = 0;
  int32_t kind = 0;
  const char* token = str_next_token(text, position, flags, &length, &kind);
  if (token == nullptr) {
    *size = 0;
    return STR_TOKEN_NONE;
  }
  // *position has already moved past the token here, and a cut copy still reports its normal kind.
  if (str_copy_token(token, length, kind, destination, size) < 0) return -1;
  if ((kind & STR_TOK_DQUOTE) != 0) return STR_TOKEN_DOUBLE_QUOTED;
  if ((kind & STR_TOK_SQUOTE) != 0) return STR_TOKEN_SINGLE_QUOTED;
  if ((kind & (STR_TOK_PAREN | STR_TOK_BRACKET | STR_TOK_BRACE | STR_TOK_ANGLE)) != 0) return STR_TOKEN_BRACKETED;
  return STR_TOKEN_PLAIN;
}
