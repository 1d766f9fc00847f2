#pragma once
// A tokenizer for the engine's command and parameter texts.
//
// The flags choose what separates tokens and which enclosures group one:
//   STR_TOK_BLANKS   blank, tab, CR and LF separate; leading white space is skipped
//   STR_TOK_COMMA    ',' separates
//   STR_TOK_DQUOTE "..."   STR_TOK_SQUOTE '...'   STR_TOK_PAREN (...)   STR_TOK_BRACKET [...]
//   STR_TOK_BRACE {...}    STR_TOK_ANGLE <...>
// A quoted token runs to its closing quote, a doubled quote inside belonging to it; a bracketed token
// runs to the closing bracket at its own depth. A plain token runs to the next separator or the end.
//
// The kind of a token: the enclosure's flag, or for a plain token STR_TOK_BLANKS / STR_TOK_COMMA for
// the separator that ended it; plus STR_TOK_LAST for a plain token that reached the end of the text and
// STR_TOK_UNTERMINATED for an enclosure without its closing character. The position moves past the
// token and the character that ended it (for an enclosed token, also past one separator right after it).
//
// Pure functions, safe on any thread.

#include <cstdint>

enum : int32_t {
  STR_TOK_BLANKS = 0x1,
  STR_TOK_COMMA = 0x2,
  STR_TOK_DQUOTE = 0x4,
  STR_TOK_SQUOTE = 0x8,
  STR_TOK_PAREN = 0x10,
  STR_TOK_BRACKET = 0x20,
  STR_TOK_BRACE = 0x40,
  STR_TOK_ANGLE = 0x80,
  STR_TOK_LAST = 0x100,
  STR_TOK_UNTERMINATED = 0x400,
};

// Results of str_get_token.
enum : int32_t {
  STR_TOKEN_NONE = 0,
  STR_TOKEN_PLAIN = 1,
  STR_TOKEN_DOUBLE_QUOTED = 2,
  STR_TOKEN_SINGLE_QUOTED = 3,
  STR_TOKEN_BRACKETED = 4,
};

// The start of the next token at or after *position (opening quote or bracket included; *length counts
// the closing one), or null at the end of the text (position then at the end).
const char* str_next_token(const char* text, int32_t* position, int32_t flags, int32_t* length, int32_t* kind);

// Copies a token without its enclosing characters (doubled quotes become one) into destination, at most
// *size - 1 characters and a NUL; *size becomes the copied length. 1 when it all fit, 0 when it was
// cut, -1 for a negative length or *size below 1.
int32_t str_copy_token(const char* token, int32_t length, int32_t kind, char* destination, int32_t* size);

// str_next_token and str_copy_token in one: 0 when no token is left, -1 when *size is 1 or less, else
// a STR_TOKEN_ kind; *size becomes the copied length.
int32_t str_get_token(const char* text, int32_t* position, int32_t flags, char* destination, int32_t* size);
