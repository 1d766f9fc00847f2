/*
 * Turns JSON text into events for a callback, one character at a time. json_parser_char maps the
 * character to a class and looks up state and class in a table built at compile time. collect then
 * stores the character if it belongs to a value, and either the new state is taken or run_action
 * does the work. A stack of modes tells arrays from objects and keys from member values; the
 * buffer and value_type hold the value in progress. Strings and keys are delivered at their
 * closing quote, numbers and keywords at the comma, bracket, brace or comment that follows.
 */
#include "engine/session/json_parser.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

// Character classes.
enum : int8_t {
  // Has no column in the transition table: json_parser_char must turn it away before the lookup,
  // since -1 would index in front of the row. This holds inside strings and comments too.
  C_NONE = -1,  // control characters other than tab, line feed, carriage return
  // Kept apart from C_WHITE because a space may stand inside a string, while a raw tab, line feed
  // or carriage return there is an error.
  C_SPACE = 0,
  C_WHITE,
  C_LCURB,
  C_RCURB,
  C_LSQRB,
  C_RSQRB,
  C_COLON,
  C_COMMA,
  C_QUOTE,
  C_BACKS,
  C_SLASH,
  C_PLUS,
  C_MINUS,
  C_POINT,
  C_ZERO,
  C_DIGIT,
  C_LOW_A,
  C_LOW_B,
  C_LOW_C,
  C_LOW_D,
  C_LOW_E,
  C_LOW_F,
  C_LOW_L,
  C_LOW_N,
  C_LOW_R,
  C_LOW_S,
  C_LOW_T,
  C_LOW_U,
  // Upper-case hex letters with no other role in the table. E has a class of its own because it
  // also starts an exponent.
  C_ABCDF,
  C_E,
  C_ETC,
  C_STAR,
  CLASS_COUNT
};

// States.
enum : int8_t {
  S_FAILED = -1,  // after the first failure
  S_GO = 0,       // start
  S_OK,           // after a value
  S_OB,           // object start
  S_KE,           // key expected
  S_CO,           // colon expected
  S_VA,           // value expected
  // Last of the states that lie between tokens. A10_SLASH tests state <= S_AR to decide where a
  // comment returns to, so a new state of that kind must go before this one.
  S_AR,           // array start
  S_ST,           // in string
  S_ES,           // escape
  S_U1,
  S_U2,
  S_U3,
  S_U4,
  // S_MI to S_E3 must stay contiguous, because they are tested as a range; so must the keyword
  // states S_T1 to S_N3.
  S_MI,  // minus
  S_ZE,  // zero
  S_IN,  // integer
  S_FR,  // fraction digits
  S_E1,  // exponent start
  S_E2,  // exponent sign
  S_E3,  // exponent digits
  S_T1,
  S_T2,
  S_T3,
  S_F1,
  S_F2,
  S_F3,
  S_F4,
  S_N1,
  S_N2,
  S_N3,
  S_C1,  // comment slash
  S_C2,  // in comment
  S_C3,  // comment star
  S_FX,  // decimal point
  S_D1,  // low surrogate backslash
  S_D2,  // low surrogate u
  STATE_COUNT
};

// Table entries below 0: ERR or an action.
enum : int8_t {
  // The negative values share one int8_t cell with the states, which start at 0, so the sign alone
  // tells a plain state change from work for run_action.
  ERR = -1,
  A2_COLON = -2,
  A3_COMMA = -3,
  A4_CLOSE_QUOTE = -4,
  A5_OPEN_BRACKET = -5,
  A6_OPEN_BRACE = -6,
  A7_CLOSE_BRACKET = -7,
  A8_CLOSE_BRACE = -8,
  A9_EMPTY_OBJECT = -9,
  A10_SLASH = -10,
  A11_COMMENT_END = -11,
  A12_FALSE = -12,
  A13_TRUE = -13,
  A14_NULL = -14,
  A15_EXPONENT = -15,
  A16_POINT = -16,
  A17_OPEN_QUOTE = -17,
  A18_MINUS = -18,
  A19_ZERO = -19,
  A20_DIGIT = -20,
  A21_BACKSLASH = -21,
  A22_HEX4 = -22,
};

constexpr int8_t class_of_ascii(int c) {
  switch (c) {
    case ' ': return C_SPACE;
    case '\t': case '\n': case '\r': return C_WHITE;
    case '{': return C_LCURB;
    case '}': return C_RCURB;
    case '[': return C_LSQRB;
    case ']': return C_RSQRB;
    case ':': return C_COLON;
    case ',': return C_COMMA;
    case '"': return C_QUOTE;
    case '\\': return C_BACKS;
    case '/': return C_SLASH;
    case '+': return C_PLUS;
    case '-': return C_MINUS;
    case '.': return C_POINT;
    case '0': return C_ZERO;
    case 'a': return C_LOW_A;
    case 'b': return C_LOW_B;
    case 'c': return C_LOW_C;
    case 'd': return C_LOW_D;
    case 'e': return C_LOW_E;
    case 'f': return C_LOW_F;
    case 'l': return C_LOW_L;
    case 'n': return C_LOW_N;
    case 'r': return C_LOW_R;
    case 's': return C_LOW_S;
    case 't': return C_LOW_T;
    case 'u': return C_LOW_U;
    case 'A': case 'B': case 'C': case 'D': case 'F': return C_ABCDF;
    case 'E': return C_E;
    case '*': return C_STAR;
    default: break;
  }
  if (c >= '1' && c <= '9') return C_DIGIT;
  // Tab, line feed and carriage return have already returned from the switch, so only the other
  // control characters end up here.
  if (c < 32) return C_NONE;
  return C_ETC;
}

struct class_table {
  int8_t of[128];
};

constexpr class_table build_classes() {
  class_table t{};
  for (int c = 0; c < 128; ++c) t.of[c] = class_of_ascii(c);
  return t;
}

constexpr class_table k_classes = build_classes();

struct transition_table {
  int8_t next[STATE_COUNT][CLASS_COUNT];
};

constexpr void on(transition_table& t, int8_t state, std::initializer_list<int8_t> classes, int8_t entry) {
  for (int8_t c : classes) t.next[state][c] = entry;
}

constexpr void on_all_but(transition_table& t, int8_t state, std::initializer_list<int8_t> except,
                          int8_t entry) {
  for (int8_t c = 0; c < CLASS_COUNT; ++c) {
    bool skip = false;
    for (int8_t e : except) skip = skip || e == c;
    if (!skip) t.next[state][c] = entry;
  }
}

// Closing a number or keyword: what may follow a complete value.
constexpr void value_end(transition_table& t, int8_t state, bool comments) {
  on(t, state, {C_SPACE, C_WHITE}, S_OK);
  on(t, state, {C_RCURB}, A8_CLOSE_BRACE);
  on(t, state, {C_RSQRB}, A7_CLOSE_BRACKET);
  on(t, state, {C_COMMA}, A3_COMMA);
  if (comments) on(t, state, {C_SLASH}, A10_SLASH);
}

// Blanks keep the given state instead of moving to a common one. In "[ ]" the parser is therefore
// still in S_AR at the closing bracket and can accept an empty array.
constexpr void value_start(transition_table& t, int8_t state) {
  on(t, state, {C_SPACE, C_WHITE}, state);
  on(t, state, {C_LCURB}, A6_OPEN_BRACE);
  on(t, state, {C_LSQRB}, A5_OPEN_BRACKET);
  on(t, state, {C_QUOTE}, A17_OPEN_QUOTE);
  on(t, state, {C_SLASH}, A10_SLASH);
  on(t, state, {C_MINUS}, A18_MINUS);
  on(t, state, {C_ZERO}, A19_ZERO);
  on(t, state, {C_DIGIT}, A20_DIGIT);
  on(t, state, {C_LOW_F}, A12_FALSE);
  on(t, state, {C_LOW_N}, A14_NULL);
  on(t, state, {C_LOW_T}, A13_TRUE);
}

constexpr std::initializer_list<int8_t> k_hex = {C_ZERO,  C_DIGIT, C_LOW_A, C_LOW_B, C_LOW_C,
                                                  C_LOW_D, C_LOW_E, C_LOW_F, C_ABCDF, C_E};

constexpr transition_table build_transitions() {
  transition_table t{};
  // A zeroed cell would read as S_GO, a valid state, so the cells must become ERR before the rows
  // below open the permitted transitions.
  for (auto& row : t.next)
    for (int8_t& entry : row) entry = ERR;

  on(t, S_GO, {C_SPACE, C_WHITE}, S_GO);
  on(t, S_GO, {C_LCURB}, A6_OPEN_BRACE);
  on(t, S_GO, {C_LSQRB}, A5_OPEN_BRACKET);
  on(t, S_GO, {C_SLASH}, A10_SLASH);

  on(t, S_OK, {C_SPACE, C_WHITE}, S_OK);
  on(t, S_OK, {C_RCURB}, A8_CLOSE_BRACE);
  on(t, S_OK, {C_RSQRB}, A7_CLOSE_BRACKET);
  on(t, S_OK, {C_COMMA}, A3_COMMA);
  on(t, S_OK, {C_SLASH}, A10_SLASH);

  on(t, S_OB, {C_SPACE, C_WHITE}, S_OB);
  on(t, S_OB, {C_RCURB}, A9_EMPTY_OBJECT);
  on(t, S_OB, {C_QUOTE}, A17_OPEN_QUOTE);
  on(t, S_OB, {C_SLASH}, A10_SLASH);

  // Reached after a comma in an object. Unlike S_OB it has no entry for a closing brace, so
  // {"a":1,} fails with JSON_ERROR_EXPECTED_KEY.
  on(t, S_KE, {C_SPACE, C_WHITE}, S_KE);
  on(t, S_KE, {C_QUOTE}, A17_OPEN_QUOTE);
  on(t, S_KE, {C_SLASH}, A10_SLASH);

  on(t, S_CO, {C_SPACE, C_WHITE}, S_CO);
  on(t, S_CO, {C_COLON}, A2_COLON);
  on(t, S_CO, {C_SLASH}, A10_SLASH);

  value_start(t, S_VA);
  value_start(t, S_AR);
  // Of the two value states only this one accepts a closing bracket. After a comma the state is
  // S_VA, so [1,] is refused.
  on(t, S_AR, {C_RSQRB}, A7_CLOSE_BRACKET);

  on_all_but(t, S_ST, {C_WHITE, C_QUOTE, C_BACKS}, S_ST);
  on(t, S_ST, {C_QUOTE}, A4_CLOSE_QUOTE);
  on(t, S_ST, {C_BACKS}, A21_BACKSLASH);

  on(t, S_ES, {C_QUOTE, C_BACKS, C_SLASH, C_LOW_B, C_LOW_F, C_LOW_N, C_LOW_R, C_LOW_T}, S_ST);
  on(t, S_ES, {C_LOW_U}, S_U1);

  on(t, S_U1, k_hex, S_U2);
  on(t, S_U2, k_hex, S_U3);
  on(t, S_U3, k_hex, S_U4);
  on(t, S_U4, k_hex, A22_HEX4);

  on(t, S_MI, {C_ZERO}, S_ZE);
  on(t, S_MI, {C_DIGIT}, S_IN);

  // Digits have no entry here, so a leading zero as in 01 ends in JSON_ERROR_INVALID_NUMBER.
  value_end(t, S_ZE, true);
  on(t, S_ZE, {C_POINT}, A16_POINT);

  value_end(t, S_IN, true);
  on(t, S_IN, {C_POINT}, A16_POINT);
  on(t, S_IN, {C_ZERO, C_DIGIT}, S_IN);
  on(t, S_IN, {C_LOW_E, C_E}, A15_EXPONENT);

  value_end(t, S_FR, true);
  on(t, S_FR, {C_ZERO, C_DIGIT}, S_FR);
  on(t, S_FR, {C_LOW_E, C_E}, S_E1);

  on(t, S_E1, {C_PLUS, C_MINUS}, S_E2);
  on(t, S_E1, {C_ZERO, C_DIGIT}, S_E3);
  on(t, S_E2, {C_ZERO, C_DIGIT}, S_E3);
  value_end(t, S_E3, false);
  on(t, S_E3, {C_ZERO, C_DIGIT}, S_E3);

  // Keywords: a comment may follow a complete keyword (state "after value"), never a part of one.
  on(t, S_T1, {C_LOW_R}, S_T2);
  on(t, S_T2, {C_LOW_U}, S_T3);
  on(t, S_T3, {C_LOW_E}, S_OK);
  on(t, S_F1, {C_LOW_A}, S_F2);
  on(t, S_F2, {C_LOW_L}, S_F3);
  on(t, S_F3, {C_LOW_S}, S_F4);
  on(t, S_F4, {C_LOW_E}, S_OK);
  on(t, S_N1, {C_LOW_U}, S_N2);
  on(t, S_N2, {C_LOW_L}, S_N3);
  on(t, S_N3, {C_LOW_L}, S_OK);

  on(t, S_C1, {C_STAR}, S_C2);
  on_all_but(t, S_C2, {C_STAR}, S_C2);
  on(t, S_C2, {C_STAR}, S_C3);
  on_all_but(t, S_C3, {C_SLASH, C_STAR}, S_C2);
  on(t, S_C3, {C_SLASH}, A11_COMMENT_END);
  on(t, S_C3, {C_STAR}, S_C3);

  value_end(t, S_FX, false);
  on(t, S_FX, {C_ZERO, C_DIGIT}, S_FR);
  on(t, S_FX, {C_LOW_E, C_E}, S_E1);

  on(t, S_D1, {C_BACKS}, S_D2);
  on(t, S_D2, {C_LOW_U}, S_U1);
  return t;
}

constexpr transition_table k_transitions = build_transitions();

// Also takes table entries: actions are negative and fall outside the range, so collect can ask
// whether the next state continues the number. S_FX lies apart from the other number states and
// needs its own test.
bool is_number_state(int8_t state) {
  return (state >= S_MI && state <= S_E3) || state == S_FX;
}

// With JSON_ERROR_NONE the error code stays as it is, and only the state records the failure.
void fail(json_parser* p, int32_t error) {
  if (error != JSON_ERROR_NONE) p->error = static_cast<int8_t>(error);
  p->state = S_FAILED;
}

// Derives the error from what the state was waiting for, so it must read the state before fail
// overwrites it. For example, {1 fails in S_OB with JSON_ERROR_EXPECTED_KEY, while a bare 1 at the
// start fails in S_GO with JSON_ERROR_INVALID_CHAR.
void json_parser_set_error_from_state(json_parser* p) {
  int32_t error = JSON_ERROR_INVALID_CHAR;
  switch (p->state) {
    case S_GO: {
      const int c = p->last_char;
      error = (c == '{' || c == '}' || c == '[' || c == ']') ? JSON_ERROR_UNBALANCED : JSON_ERROR_INVALID_CHAR;
      break;
    }
    case S_OB: case S_KE: error = JSON_ERROR_EXPECTED_KEY; break;
    case S_CO: error = JSON_ERROR_EXPECTED_COLON; break;
    case S_AR: error = JSON_ERROR_UNBALANCED; break;
    case S_ES: error = JSON_ERROR_INVALID_ESCAPE; break;
    case S_U1: case S_U2: case S_U3: case S_U4: case S_D1: case S_D2: error = JSON_ERROR_INVALID_UNICODE; break;
    default:
      if (p->state >= S_MI && p->state <= S_E3) error = JSON_ERROR_INVALID_NUMBER;
      else if (p->state >= S_T1 && p->state <= S_N3) error = JSON_ERROR_INVALID_KEYWORD;
      break;
  }
  fail(p, error);
}

// Room for `extra` more bytes and the terminating zero; the buffer doubles as needed.
bool json_parser_buffer_reserve(json_parser* p, size_t extra) {
  if (p->buffer_length + extra + 1 <= p->buffer_capacity) return true;
  size_t capacity = p->buffer_capacity;
  while (p->buffer_length + extra + 1 > capacity) {
    // Stops before the doubling can wrap around; a capacity that had reached 0 would never grow
    // again and the loop would not end.
    if (capacity > std::numeric_limits<size_t>::max() / 2) return false;
    capacity *= 2;
  }
  // Allocates and copies by hand, since the configuration offers only a malloc and a free. The old
  // block is released after the copy, unless it is the array inside the parser. The terminating
  // zero is not copied; json_parser_buffer_add writes a new one.
  char* grown = static_cast<char*>(p->malloc_fn(capacity));
  if (grown == nullptr) return false;
  std::memcpy(grown, p->buffer, p->buffer_length);
  if (p->buffer != p->buffer_builtin) p->free_fn(p->buffer);
  p->buffer = grown;
  p->buffer_capacity = capacity;
  return true;
}

bool json_parser_buffer_add(json_parser* p, char c) {
  if (!json_parser_buffer_reserve(p, 1)) {
    fail(p, JSON_ERROR_OUT_OF_MEMORY);
    return false;
  }
  p->buffer[p->buffer_length++] = c;
  p->buffer[p->buffer_length] = '\0';
  return true;
}

void json_parser_buffer_clear(json_parser* p) {
  p->buffer_length = 0;
  p->buffer[0] = '\0';
}

// held counts the entries including JSON_MODE_DONE, hence the limit of depth + 1. With depth 1 the
// first bracket finds held = 1 and passes, the second finds held = 2 and fails. The 64-bit
// comparison keeps depth + 1 from overflowing. Only an unlimited parser grows its stack, from 128
// entries to 256 and so on.
bool json_parser_push(json_parser* p, int8_t mode) {
  const int32_t held = p->top + 1;
  if (p->depth >= 0) {
    if (static_cast<int64_t>(held) >= static_cast<int64_t>(p->depth) + 1) {
      fail(p, JSON_ERROR_NESTING_DEPTH);
      return false;
    }
  } else if (held >= p->stack_capacity) {
    if (p->stack_capacity > std::numeric_limits<int32_t>::max() / 2) {
      fail(p, JSON_ERROR_OUT_OF_MEMORY);
      return false;
    }
    const int32_t capacity = p->stack_capacity * 2;
    int8_t* grown = static_cast<int8_t*>(p->malloc_fn(static_cast<size_t>(capacity)));
    if (grown == nullptr) {
      fail(p, JSON_ERROR_OUT_OF_MEMORY);
      return false;
    }
    std::memcpy(grown, p->stack, static_cast<size_t>(held));
    if (p->stack != p->stack_builtin) p->free_fn(p->stack);
    p->stack = grown;
    p->stack_capacity = capacity;
  }
  p->stack[++p->top] = mode;
  return true;
}

// The 0 for an empty stack equals none of the modes, so comparisons with a mode fail without a
// separate test.
int8_t top_mode(const json_parser* p) { return p->top >= 0 ? p->stack[p->top] : 0; }

bool json_parser_pop(json_parser* p, int8_t mode) {
  if (top_mode(p) != mode) {
    fail(p, JSON_ERROR_UNBALANCED);
    return false;
  }
  --p->top;
  return true;
}

// Without a callback the event counts as accepted. A callback that returns 0 stops the parser
// without an error code, so whoever supplies the callback must keep the reason.
bool emit(json_parser* p, int32_t type, const json_parser_value* value) {
  if (p->callback != nullptr && p->callback(p->callback_context, type, value) == 0) {
    fail(p, JSON_ERROR_NONE);
    return false;
  }
  return true;
}

// Hands over the value collected so far (if any) and clears the buffer.
bool json_parser_deliver_value(json_parser* p) {
  const int32_t type = p->value_type;
  // Reset so that a value goes out once: a string is delivered at its quote, and the comma after
  // it then finds nothing pending.
  p->value_type = JSON_EVENT_NONE;
  bool ok = true;
  if (type != JSON_EVENT_NONE && p->callback != nullptr) {
    json_parser_value value{};
    int32_t event = type;
    switch (type) {
      case JSON_EVENT_INTEGER: {
        // strtoll reports a value beyond 64 bits through errno, which must be cleared first.
        // 2147483647 is delivered as an integer; 2147483648 is one too large and falls through to
        // the float case, which uses the same text.
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(p->buffer, &end, 10);
        if (errno == 0 && n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
          value.integer = static_cast<int32_t>(n);
          break;
        }
        event = JSON_EVENT_FLOAT;  // beyond 32 bits: keep the magnitude as a double
      }
        [[fallthrough]];
      case JSON_EVENT_FLOAT:
        if (p->floats_by_text) {
          value.text = p->buffer;
          value.length = p->buffer_length;
        } else {
          value.number = std::strtod(p->buffer, nullptr);
        }
        break;
      case JSON_EVENT_STRING:
      case JSON_EVENT_KEY:
        value.text = p->buffer;
        value.length = p->buffer_length;
        break;
      default:
        break;
    }
    ok = emit(p, event, &value);
  }
  json_parser_buffer_clear(p);
  return ok;
}

// Delivers a string or key that just closed.
bool deliver_text(json_parser* p, int32_t type) {
  p->value_type = static_cast<int8_t>(type);
  return json_parser_deliver_value(p);
}

// Does not check the capacity: the caller must have room for up to 4 bytes and the zero. For
// example, 0xE9 gives the bytes C3 A9, and 0x20AC gives E2 82 AC.
void append_utf8(char* out, size_t* length, uint32_t cp) {
  size_t n = *length;
  if (cp < 0x80) {
    out[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[n++] = static_cast<char>(0xC0 | (cp >> 6));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | (cp >> 12));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | (cp >> 18));
    out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out[n] = '\0';
  *length = n;
}

// Valid only for hex digits, which the k_hex transitions ensure; whatever is not 0-9 or a-f is
// taken as A-F.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The buffer ends in the four hex digits of a \u escape: replaces them with the UTF-8 bytes of the
// character, or keeps a high surrogate pending until its low half arrives.
bool json_parser_decode_unicode(json_parser* p) {
  // Shortening the length leaves the digits in place, so they can still be read below. The zero
  // may be written only after the loop, because it overwrites the first digit.
  p->buffer_length -= 4;
  const char* hex = p->buffer + p->buffer_length;
  uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) unit = (unit << 4) | static_cast<uint32_t>(hex_value(hex[i]));
  p->buffer[p->buffer_length] = '\0';

  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (p->high_surrogate != 0) {
    if (!low) return false;
    const uint32_t cp = 0x10000 + ((p->high_surrogate & 0x3FFu) << 10) + (unit & 0x3FFu);
    p->high_surrogate = 0;
    append_utf8(p->buffer, &p->buffer_length, cp);  // 4 digits removed, at most 4 bytes written
    return true;
  }
  if (high) {
    p->high_surrogate = static_cast<uint16_t>(unit);
    return true;
  }
  // A low half without a high half before it stands for no character.
  if (low) return false;
  append_utf8(p->buffer, &p->buffer_length, unit);
  return true;
}

char escaped_char(int c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return static_cast<char>(c);  // quote, backslash, slash
  }
}

// An action must set the next state itself, because the table cell holds the action in its place.
// When this returns false the parser is already marked as failed.
bool run_action(json_parser* p, int8_t action) {
  switch (action) {
    case A2_COLON:
      // Swapping KEY for OBJECT records that the colon has been seen: the next string is then a
      // value, and a closing brace after the value is accepted.
      if (!json_parser_pop(p, JSON_MODE_KEY) || !json_parser_push(p, JSON_MODE_OBJECT)) return false;
      p->state = S_VA;
      return true;
    case A3_COMMA:
      if (!json_parser_deliver_value(p)) return false;
      switch (top_mode(p)) {
        case JSON_MODE_ARRAY:
          p->state = S_VA;
          return true;
        case JSON_MODE_OBJECT:
          // The member is complete, so the object goes back to waiting for a key. The entry
          // removed here makes room for the push, so the nesting limit cannot be hit.
          --p->top;
          if (!json_parser_push(p, JSON_MODE_KEY)) return false;
          p->state = S_KE;
          return true;
        default:
          // Reached when the root has already closed and only JSON_MODE_DONE is left, as with a
          // comma after [1].
          fail(p, JSON_ERROR_NONE);
          return false;
      }
    case A4_CLOSE_QUOTE:
      // The mode alone tells a key from a string value, since both are read through the same
      // states.
      switch (top_mode(p)) {
        case JSON_MODE_ARRAY:
        case JSON_MODE_OBJECT:
          if (!deliver_text(p, JSON_EVENT_STRING)) return false;
          p->state = S_OK;
          return true;
        case JSON_MODE_KEY:
          if (!deliver_text(p, JSON_EVENT_KEY)) return false;
          p->state = S_CO;
          return true;
        default:
          fail(p, JSON_ERROR_NONE);
          return false;
      }
    case A5_OPEN_BRACKET:
      if (!json_parser_push(p, JSON_MODE_ARRAY) || !emit(p, JSON_EVENT_ARRAY_BEGIN, nullptr)) return false;
      p->state = S_AR;
      return true;
    case A6_OPEN_BRACE:
      if (!json_parser_push(p, JSON_MODE_KEY) || !emit(p, JSON_EVENT_OBJECT_BEGIN, nullptr)) return false;
      p->state = S_OB;
      return true;
    case A7_CLOSE_BRACKET:
      if (top_mode(p) != JSON_MODE_ARRAY) {
        fail(p, JSON_ERROR_UNBALANCED);
        return false;
      }
      // A number or keyword is still pending here and must go out before the end event: for [1]
      // the callback gets the 1 first, then JSON_EVENT_ARRAY_END.
      if (!json_parser_deliver_value(p) || !emit(p, JSON_EVENT_ARRAY_END, nullptr)) return false;
      --p->top;
      p->state = S_OK;
      return true;
    case A8_CLOSE_BRACE:
      if (top_mode(p) != JSON_MODE_OBJECT) {
        fail(p, JSON_ERROR_UNBALANCED);
        return false;
      }
      if (!json_parser_deliver_value(p) || !emit(p, JSON_EVENT_OBJECT_END, nullptr)) return false;
      --p->top;
      p->state = S_OK;
      return true;
    case A9_EMPTY_OBJECT:
      // No colon has come yet, so the mode is still KEY and the check in A8_CLOSE_BRACE would not
      // match.
      if (!json_parser_pop(p, JSON_MODE_KEY) || !emit(p, JSON_EVENT_OBJECT_END, nullptr)) return false;
      p->state = S_OK;
      return true;
    case A10_SLASH:
      if (!p->allow_comments) {
        fail(p, JSON_ERROR_NONE);
        return false;
      }
      if (!json_parser_deliver_value(p)) return false;
      // Between tokens the comment returns to where it started; after a number it returns to
      // "after value", since the number has ended.
      p->comment_return_state = p->state <= S_AR ? p->state : static_cast<int8_t>(S_OK);
      p->in_comment = 1;
      p->state = S_C1;
      return true;
    case A11_COMMENT_END:
      p->in_comment = 0;
      p->state = p->comment_return_state;
      return true;
    case A12_FALSE:
      // The first letter settles the type. The following states only check the spelling, and
      // nothing is collected.
      p->value_type = JSON_EVENT_FALSE;
      p->state = S_F1;
      return true;
    case A13_TRUE:
      p->value_type = JSON_EVENT_TRUE;
      p->state = S_T1;
      return true;
    case A14_NULL:
      p->value_type = JSON_EVENT_NULL;
      p->state = S_N1;
      return true;
    case A15_EXPONENT:
      p->value_type = JSON_EVENT_FLOAT;
      p->state = S_E1;
      return true;
    case A16_POINT:
      if (p->value_type != JSON_EVENT_INTEGER && p->value_type != JSON_EVENT_FLOAT) {
        fail(p, JSON_ERROR_INVALID_NUMBER);
        return false;
      }
      // strtod expects the locale's decimal point, so the point that collect has just appended is
      // replaced. With floats_by_text the text keeps its plain point.
      if (!p->floats_by_text) p->buffer[p->buffer_length - 1] = p->decimal_point;
      p->value_type = JSON_EVENT_FLOAT;
      p->state = S_FX;
      return true;
    case A17_OPEN_QUOTE:
      json_parser_buffer_clear(p);
      p->value_type = JSON_EVENT_STRING;
      p->state = S_ST;
      return true;
    case A18_MINUS:
      p->value_type = JSON_EVENT_INTEGER;
      p->state = S_MI;
      return true;
    case A19_ZERO:
      p->value_type = JSON_EVENT_INTEGER;
      p->state = S_ZE;
      return true;
    case A20_DIGIT:
      p->value_type = JSON_EVENT_INTEGER;
      p->state = S_IN;
      return true;
    case A21_BACKSLASH:
      p->escaped = 1;
      p->state = S_ES;
      return true;
    case A22_HEX4:
      if (!json_parser_decode_unicode(p)) {
        fail(p, JSON_ERROR_INVALID_UNICODE);
        return false;
      }
      p->state = p->high_surrogate != 0 ? S_D1 : S_ST;
      return true;
    default:
      fail(p, JSON_ERROR_NONE);
      return false;
  }
}

// What the character adds to the value text, decided before the transition runs.
bool collect(json_parser* p, int8_t cls, int8_t entry) {
  // False means that the buffer could not grow; a character that is not stored still counts as
  // success.
  const char c = static_cast<char>(p->last_char);
  switch (p->state) {
    case S_ST:
      return cls == C_QUOTE || cls == C_BACKS || json_parser_buffer_add(p, c);
    case S_ES:
      p->escaped = 0;
      return cls == C_LOW_U || json_parser_buffer_add(p, escaped_char(c));
    case S_U1: case S_U2: case S_U3: case S_U4:
      return json_parser_buffer_add(p, c);
    default:
      break;
  }
  if (entry == A18_MINUS || entry == A19_ZERO || entry == A20_DIGIT)
    return json_parser_buffer_add(p, c);  // the first character of a number
  // In -12.5 the minus is stored through A18_MINUS, 1 and 2 because their entry is S_IN, the point
  // through A16_POINT, and 5 because its entry is S_FR. A comma or blank after it leads to
  // A3_COMMA or S_OK, which are not number states, so it stays out of the text.
  if (is_number_state(p->state) && (entry == A15_EXPONENT || entry == A16_POINT || is_number_state(entry)))
    return json_parser_buffer_add(p, c);
  return true;
}

}  // namespace

void json_parser_config_init(json_parser_config* config) {
  std::memset(config, 0, sizeof *config);
  config->depth = 127;
  config->malloc_fn = std::malloc;
  config->free_fn = std::free;
}

json_parser* json_parser_new(const json_parser_config* config) {
  json_parser_config defaults;
  if (config == nullptr) {
    json_parser_config_init(&defaults);
    config = &defaults;
  }
  json_malloc_fn malloc_fn = config->malloc_fn;
  json_free_fn free_fn = config->free_fn;
  // Both functions are replaced together, so that a block is not released by a free that does not
  // match its malloc.
  if (malloc_fn == nullptr || free_fn == nullptr) {
    malloc_fn = std::malloc;
    free_fn = std::free;
  }
  auto* p = static_cast<json_parser*>(malloc_fn(sizeof(json_parser)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof *p);
  p->callback = config->callback;
  p->callback_context = config->callback_context;
  p->allow_comments = config->allow_comments != 0;
  p->floats_by_text = config->floats_by_text != 0;
  p->malloc_fn = malloc_fn;
  p->free_fn = free_fn;
  const lconv* locale = std::localeconv();
  p->decimal_point = (locale != nullptr && locale->decimal_point != nullptr && locale->decimal_point[0] != '\0')
                         ? locale->decimal_point[0]
                         : '.';
  p->state = S_GO;
  p->top = -1;

  // The stack holds the done entry plus one entry per nesting level.
  const int32_t depth = config->depth == 0 ? 1 : config->depth;
  // stack and buffer can point into the parser's own block, so the struct must not be copied or
  // moved by value.
  p->stack = p->stack_builtin;
  p->stack_capacity = JSON_PARSER_STACK_BUILTIN;
  if (depth > 0) {
    p->depth = depth;
    // A limit of 127 needs 128 entries with the bottom one and just fits the built-in array. From
    // 128 on, the whole stack is allocated here once.
    if (depth >= JSON_PARSER_STACK_BUILTIN) {
      const size_t entries = static_cast<size_t>(depth) + 1;
      p->stack = static_cast<int8_t*>(malloc_fn(entries));
      if (p->stack == nullptr) {
        free_fn(p);
        return nullptr;
      }
      p->stack_capacity = depth;  // a limited stack never grows; the check above uses depth + 1
    } else {
      p->stack_capacity = depth + 1;
    }
  } else {
    p->depth = -1;
  }

  p->buffer = p->buffer_builtin;
  p->buffer_capacity = JSON_PARSER_BUFFER_BUILTIN;
  json_parser_buffer_clear(p);
  // Cannot fail: the depth is at least 1 or unlimited, and the stack has room for the first entry.
  json_parser_push(p, JSON_MODE_DONE);
  return p;
}

int json_parser_char(json_parser* p, int32_t character) {
  // S_FAILED is -1 and would index in front of the transition table.
  if (p->state == S_FAILED) return 0;
  p->last_char = character;
  if (character < 0 || character > 255) {
    fail(p, JSON_ERROR_INVALID_CHAR);
    return 0;
  }
  // Bytes from 128 up, such as those of multi-byte characters, pass as C_ETC, which the table
  // admits only in strings and comments.
  const int8_t cls = character < 128 ? k_classes.of[character] : static_cast<int8_t>(C_ETC);
  if (cls == C_NONE) {
    json_parser_set_error_from_state(p);
    return 0;
  }
  const int8_t entry = k_transitions.next[p->state][cls];
  if (entry == ERR) {
    if (p->state == S_ES) fail(p, JSON_ERROR_INVALID_ESCAPE);
    else json_parser_set_error_from_state(p);
    return 0;
  }
  // Must come before the transition: A22_HEX4 needs the fourth digit in the buffer, and A16_POINT
  // overwrites the point stored here.
  if (!collect(p, cls, entry)) return 0;
  if (entry >= 0) {
    p->state = entry;
    return 1;
  }
  return run_action(p, entry) ? 1 : 0;
}

int json_parser_done(json_parser* p) {
  if (p->state == S_FAILED) return 0;
  // S_GO passes too, so a text of blanks alone is accepted without a single event, and the caller
  // must notice that no container came. Removing the bottom entry makes a second call fail.
  if ((p->state == S_GO || p->state == S_OK) && p->top == 0 && p->stack[0] == JSON_MODE_DONE) {
    --p->top;
    return 1;
  }
  fail(p, JSON_ERROR_UNBALANCED);
  return 0;
}

int32_t json_parser_error(const json_parser* p) { return p->error; }

void json_parser_free(json_parser* p) {
  if (p == nullptr) return;
  // The built-in arrays are part of the parser's block and must not be freed on their own. The
  // parser goes last, because the pointers and free_fn are read from it.
  if (p->stack != p->stack_builtin) p->free_fn(p->stack);
  if (p->buffer != p->buffer_builtin) p->free_fn(p->buffer);
  p->free_fn(p);
}
