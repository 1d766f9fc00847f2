#pragma once
// The engine's JSON parser: a table-driven state machine fed one character at a time.
//
// The parser knows nothing of values: every syntactic event (container begin and end, key, value) goes
// to the configured callback, which returns non-zero to go on. A text is accepted only when its top
// level is an object or an array; blanks, tabs, carriage returns and line feeds may stand between
// tokens, and with comments allowed so may "/* ... */" comments. A parser lives for one text: create
// it, feed every byte with json_parser_char, check the end with json_parser_done, free it. After the
// first failure it must not be fed again.
//
// Events and their values (json_parser_value):
//   JSON_EVENT_INTEGER  integer: a number without fraction or exponent that fits in 32 signed bits.
//                       A longer integer is handed over as a float, so its magnitude is not lost.
//   JSON_EVENT_FLOAT    number: the standard string-to-double conversion of the text (the point is the
//                       locale's decimal point taken at creation); with floats_by_text, text/length.
//   JSON_EVENT_STRING,  text/length: the decoded text (escapes resolved, \u escapes and surrogate
//   JSON_EVENT_KEY      pairs written as UTF-8); it may hold zero bytes, and is zero-terminated.
//   others              no value.
// The text of a value is valid only during the callback.
//
// Errors: json_parser_char returns 0 and json_parser_error tells why (JSON_ERROR_...). A structural
// failure without a code of its own (a comma or a slash where none may stand, a callback that declined)
// leaves the error at 0; callers map that to their own "unexpected" code.
//
// Memory: no allocation for texts whose values fit in 3,500 bytes and whose nesting stays within 127
// levels; longer values and deeper stacks use the configured malloc and free. Not thread-safe: one
// thread per parser.

#include <cstddef>
#include <cstdint>

enum : int32_t {
  JSON_EVENT_NONE = 0,
  JSON_EVENT_ARRAY_BEGIN = 1,
  JSON_EVENT_ARRAY_END = 2,
  JSON_EVENT_OBJECT_BEGIN = 3,
  JSON_EVENT_OBJECT_END = 4,
  JSON_EVENT_INTEGER = 5,
  JSON_EVENT_FLOAT = 6,
  JSON_EVENT_NULL = 7,
  JSON_EVENT_TRUE = 8,
  JSON_EVENT_FALSE = 9,
  JSON_EVENT_STRING = 10,
  JSON_EVENT_KEY = 11,
};

enum : int32_t {
  JSON_ERROR_NONE = 0,
  JSON_ERROR_INVALID_CHAR = 1,
  JSON_ERROR_INVALID_KEYWORD = 2,
  JSON_ERROR_INVALID_ESCAPE = 3,
  JSON_ERROR_INVALID_UNICODE = 4,
  JSON_ERROR_INVALID_NUMBER = 5,
  JSON_ERROR_NESTING_DEPTH = 6,
  JSON_ERROR_UNBALANCED = 7,
  JSON_ERROR_EXPECTED_KEY = 8,
  JSON_ERROR_EXPECTED_COLON = 9,
  JSON_ERROR_OUT_OF_MEMORY = 10,
};

// Modes on the parser's stack of open containers.
enum : int8_t {
  JSON_MODE_ARRAY = 1,
  JSON_MODE_DONE = 2,    // the bottom entry
  JSON_MODE_KEY = 3,     // inside an object, before a key's colon
  JSON_MODE_OBJECT = 4,  // inside an object, after the colon
};

struct json_parser_value {
  int32_t integer;
  double number;
  const char* text;
  size_t length;
};

// Returns non-zero to go on; 0 fails the character that produced the event.
typedef int (*json_parser_callback)(void* context, int32_t type, const json_parser_value* value);
typedef void* (*json_malloc_fn)(size_t size);
typedef void (*json_free_fn)(void* block);

struct json_parser_config {
  json_parser_callback callback;
  void* callback_context;
  int32_t depth;           // nesting limit; 0 counts as 1; negative: unlimited
  int32_t allow_comments;  // non-zero: "/* ... */" comments between tokens
  int32_t floats_by_text;  // non-zero: floats are handed over as text, not converted
  json_malloc_fn malloc_fn;
  json_free_fn free_fn;
};

enum : int32_t {
  JSON_PARSER_STACK_BUILTIN = 128,
  JSON_PARSER_BUFFER_BUILTIN = 3500,
};

struct json_parser {
  json_parser_callback callback;
  void* callback_context;
  int8_t state;
  int8_t comment_return_state;
  int8_t value_type;  // the JSON_EVENT_ of the value being collected, 0 none
  uint8_t escaped;
  uint8_t in_comment;
  uint8_t allow_comments;
  uint8_t floats_by_text;
  int8_t error;
  char decimal_point;
  uint16_t high_surrogate;  // pending UTF-16 high surrogate, 0 none
  int32_t last_char;
  int32_t depth;  // -1 unlimited
  int32_t top;    // index of the top of the mode stack, -1 empty
  int32_t stack_capacity;
  int8_t* stack;
  char* buffer;
  size_t buffer_capacity;
  size_t buffer_length;
  json_malloc_fn malloc_fn;
  json_free_fn free_fn;
  int8_t stack_builtin[JSON_PARSER_STACK_BUILTIN];
  char buffer_builtin[JSON_PARSER_BUFFER_BUILTIN];
};

// Depth 127, the standard malloc and free, everything else 0.
void json_parser_config_init(json_parser_config* config);

// A parser for one text (the default configuration when config is null), or null when memory is short.
json_parser* json_parser_new(const json_parser_config* config);

// Feeds one character (a byte value 0..255). Returns 1 accepted, 0 error.
int json_parser_char(json_parser* parser, int32_t character);

// 1 when the text is complete (the root container closed, nothing pending); else 0 with error 7.
int json_parser_done(json_parser* parser);

int32_t json_parser_error(const json_parser* parser);

void json_parser_free(json_parser* parser);
