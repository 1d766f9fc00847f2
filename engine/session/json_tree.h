#pragma once
// Building a JSON value tree from a text read one byte at a time.
//
// json_parse_stream runs the engine's JSON parser (json_parser.h) with a builder as its callback: each
// container begin creates an array or object and opens it, each value or key goes into the open
// container, each container end closes it. The top level must be one object or array. On success the
// caller owns the root (count 0) and frees the whole tree with one json_value_release; on any failure
// nothing built is left over and *root is untouched.
//
// Options (null for the defaults): bits 0-15 the depth limit (0 counts as 1), bits 16-23 non-zero to
// allow "/* ... */" comments. Without options the depth limit is 25 and comments are off.
//
// Results: JSON_TREE_OK, or JSON_TREE_ERROR_ARGUMENTS (missing root pointer or reader),
// JSON_TREE_ERROR_NO_MEMORY, JSON_TREE_ERROR_UNEXPECTED (a value where none may stand, a comment while
// comments are off, a comma after the root), JSON_TREE_ERROR_NO_ROOT (the text ended before any
// container), JSON_TREE_ERROR_LIMIT (a table full), JSON_TREE_ERROR_PARSER_BASE + the parser's error 1-9
// (11 invalid character ... 16 nesting depth reached, 17 text ended inside a container, 19 expected
// colon), or the reader's own non-zero code.

#include <cstddef>
#include <cstdint>

#include "engine/session/json_value.h"

// Delivers at most *length bytes (the builder asks for 1) into buffer and sets *length to the count
// delivered, 0 at the end of the text. Returns 0, or a non-zero code that ends the parse with it.
typedef int32_t (*json_reader)(void* context, char* buffer, size_t* length);

// Where the parse stopped: filled when the caller passes one.
struct json_position {
  int32_t line;    // from 1; a line feed starts the next line
  int32_t column;  // from 0
  int64_t offset;  // bytes read, the failing one included
  int32_t error;   // the result of the parse
  int32_t keys;    // keys delivered
  int32_t values;  // values added to containers
};

int32_t json_parse_stream(json_value** root, json_reader reader, void* reader_context, const uint32_t* options,
                          json_position* position);

// The reader over a text in memory.
struct json_text_source {
  const char* text;
  size_t remaining;
};
int32_t json_text_reader(void* context, char* buffer, size_t* length);

// json_parse_stream over text[0..length). JSON_TREE_ERROR_ARGUMENTS when root or text is missing,
// JSON_TREE_ERROR_LIMIT when the text is shorter than 2 characters (the position, when given, says so too).
int32_t json_parse_text(json_value** root, const char* text, size_t length, const uint32_t* options,
                        json_position* position);
