#pragma once
// Reference-counted JSON values: null, booleans, 32-bit integers, doubles, strings, arrays, objects.
//
// A value is one heap block: a header (kind descriptor, payload pointer, reference count) followed by
// its payload. Null, true, false, the integer 0, the double +0.0 and the empty string are shared static
// values: never counted, never freed, and what the constructors return for those values.
//
// Counting: a new value has count 0; a container that takes a value adds 1 (json_value_retain).
// json_value_release destroys a value whose count is 0 or 1 (a container releases everything it holds,
// so releasing a tree's root frees the whole tree) and otherwise only subtracts 1. Values read out of a
// tree through the accessors are borrowed from it. Destroying recurses once per nesting level, so the
// depth of a tree is bounded by the depth limit it was parsed with.
//
// Tables: an item table (array) holds value pointers; a member table (object) holds pointers to
// {key, value} pairs whose key is a string value, in insertion order, duplicates kept. Both grow when
// one free slot is left: to 7 items or 5 members first, then to twice the count. Appending to a table
// whose count reached UINT32_MAX fails with JSON_TREE_ERROR_LIMIT.
//
// Not thread-safe: a tree is used by one thread at a time; the static values may be shared freely.

#include <cstddef>
#include <cstdint>

enum : int32_t {
  JSON_KIND_NONE = 0,  // a destroyed scalar
  JSON_KIND_NULL = 1,
  JSON_KIND_BOOLEAN = 2,
  JSON_KIND_INTEGER = 3,
  JSON_KIND_DOUBLE = 4,
  JSON_KIND_STRING = 5,
  JSON_KIND_ARRAY = 6,
  JSON_KIND_OBJECT = 7,
};

// Results of the tree operations (json_parse_stream and the table operations). 11-19 are the
// parser's errors 1-9 (JSON_ERROR_... + 10).
enum : int32_t {
  JSON_TREE_OK = 0,
  JSON_TREE_ERROR_ARGUMENTS = 1,
  JSON_TREE_ERROR_LIMIT = 2,        // text too short; container end without container; table full
  JSON_TREE_ERROR_NO_MEMORY = 5,
  JSON_TREE_ERROR_UNEXPECTED = 7,   // a value where none may stand, or a failure without its own code
  JSON_TREE_ERROR_NO_ROOT = 10,     // the text ended without a root value
  JSON_TREE_ERROR_PARSER_BASE = 10,
};

struct json_value;

struct json_kind {
  int32_t kind;
  void (*destroy)(json_value* value);
};

struct json_value {
  const json_kind* kind;
  void* payload;
  int32_t refcount;
};

// String payload: the length, then the text and a terminating zero (see json_string_text).
struct json_string {
  int32_t length;
};

struct json_array_table {
  json_value** items;
  uint32_t count;
  uint32_t capacity;
};

struct json_member {
  json_value* key;  // a string value
  json_value* value;
};

struct json_member_table {
  json_member** members;
  uint32_t count;
  uint32_t capacity;
};

struct json_members_iter {
  const json_member_table* table;
  uint32_t next;
};

// Construction. Each returns null when memory is short.
json_value* json_value_new(int32_t kind, size_t extra_payload_bytes);  // kinds 3-7, zeroed payload
json_value* json_int_new(int32_t number);
json_value* json_double_new(double number);
json_value* json_string_new(const char* text, size_t length);  // text may hold zero bytes
json_value* json_array_new();
json_value* json_object_new();
json_value* json_null_value();
json_value* json_bool_value(int truth);

// Counting. Both ignore null and the static values.
void json_value_retain(json_value* value);
void json_value_release(json_value* value);
int json_value_is_static(const json_value* value);

// Item tables. Results: JSON_TREE_OK, JSON_TREE_ERROR_LIMIT, JSON_TREE_ERROR_NO_MEMORY.
int32_t json_array_append(json_array_table* table, json_value* value);  // retains value
// Puts value at index (retained), releasing what stood there; slots between the old count and index
// become null.
int32_t json_array_set(json_array_table* table, uint32_t index, json_value* value);
// Grows the table to hold capacity items; 0 frees the storage of an empty table. A capacity below
// the count is refused with JSON_TREE_ERROR_LIMIT.
int32_t json_array_reserve(json_array_table* table, uint32_t capacity);
void json_array_clear(json_array_table* table, int release);  // release != 0: release every item

// Member tables: appends {key, value}, retaining both. Same results as json_array_append.
int32_t json_members_append(json_member_table* table, json_value* key, json_value* value);

// Access.
int32_t json_value_kind(const json_value* value);  // JSON_KIND_NONE for null
int json_is_object(const json_value* value);
json_member_table* json_get_members(const json_value* value);  // objects only, else null
json_array_table* json_get_items(const json_value* value);     // arrays only, else null
int json_members_iter_begin(const json_member_table* table, json_members_iter* iter);  // 0, 1 for null
json_member* json_members_iter_next(json_members_iter* iter);  // next non-null member or null
const json_string* json_member_key(const json_member* member);
const char* json_string_text(const json_string* string);  // "" for the static empty string
// Text of a string value ("" for the empty string), null for any other kind.
const char* json_get_string(const json_value* value);
// Value of the first member named key (compared exactly, byte for byte), or null.
json_value* json_object_find(const json_value* object, const char* key);
// Each returns 1 and stores the value when the kind matches, else 0 leaving out unchanged.
int json_get_int32(const json_value* value, int32_t* out);
int json_get_double(const json_value* value, double* out);  // doubles and integers
int json_get_bool(const json_value* value, int* out);
