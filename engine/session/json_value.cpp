/*
 * Builds, counts, stores and reads the values of a JSON tree. json_value_new lays header and
 * payload out in one zeroed block and ties the value to a kind descriptor, whose destroy function
 * json_value_release calls when the last reference goes. Containers keep their slots in separate
 * heap blocks that next_capacity and resize_slots grow, and they retain what they take in, so
 * releasing a root works down through destroy_array and destroy_object. The accessors check the
 * kind before they cast a payload and answer a mismatch with null or 0.
 */
#include "engine/session/json_value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Declared ahead because the descriptors below point to these functions, while destroy_scalar in
// turn points back to k_none.
void destroy_scalar(json_value* value);
void destroy_array(json_value* value);
void destroy_object(json_value* value);

// Left in a value by destroy_scalar. kind_descriptor does not hand it out, so json_value_new
// cannot create such a value.
const json_kind k_none = {JSON_KIND_NONE, destroy_scalar};
const json_kind k_null = {JSON_KIND_NULL, destroy_scalar};
const json_kind k_boolean = {JSON_KIND_BOOLEAN, destroy_scalar};
const json_kind k_integer = {JSON_KIND_INTEGER, destroy_scalar};
const json_kind k_double = {JSON_KIND_DOUBLE, destroy_scalar};
const json_kind k_string = {JSON_KIND_STRING, destroy_scalar};
const json_kind k_array = {JSON_KIND_ARRAY, destroy_array};
const json_kind k_object = {JSON_KIND_OBJECT, destroy_object};

// Null and boolean fall to the default: they exist only as static values, so json_value_new
// refuses to allocate them.
const json_kind* kind_descriptor(int32_t kind) {
  switch (kind) {
    case JSON_KIND_INTEGER: return &k_integer;
    case JSON_KIND_DOUBLE: return &k_double;
    case JSON_KIND_STRING: return &k_string;
    case JSON_KIND_ARRAY: return &k_array;
    case JSON_KIND_OBJECT: return &k_object;
    default: return nullptr;
  }
}

// Payloads of the static values. They are never written.
int32_t s_true_payload = 1;
int32_t s_zero_payload = 0;
double s_zero_double_payload = 0.0;
// Same layout as a heap string, length first and text right behind it, so json_string_text finds
// the terminating zero at string + 1 here too.
struct {
  json_string header;
  char text[1];
} s_empty_string_payload = {{0}, {'\0'}};

// These index s_statics, so the order here and in the table must stay the same, with STATIC_COUNT
// last.
enum { STATIC_NULL, STATIC_TRUE, STATIC_FALSE, STATIC_ZERO, STATIC_ZERO_DOUBLE, STATIC_EMPTY_STRING, STATIC_COUNT };

// False differs from true only by its null payload, which json_get_bool tests.
// json_value_is_static goes by address, so a copy of an entry would be counted and freed like a
// heap value.
json_value s_statics[STATIC_COUNT] = {
    {&k_null, nullptr, 0},
    {&k_boolean, &s_true_payload, 0},
    {&k_boolean, nullptr, 0},
    {&k_integer, &s_zero_payload, 0},
    {&k_double, &s_zero_double_payload, 0},
    {&k_string, &s_empty_string_payload, 0},
};

// The payload starts at the first suitably aligned offset after the header.
constexpr size_t k_payload_offset =
    (sizeof(json_value) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// The fixed part only: for a string this is the length field, since text and terminator come as
// extra bytes.
size_t payload_size(int32_t kind) {
  switch (kind) {
    case JSON_KIND_INTEGER: return sizeof(int32_t);
    case JSON_KIND_DOUBLE: return sizeof(double);
    case JSON_KIND_STRING: return sizeof(json_string);
    case JSON_KIND_ARRAY: return sizeof(json_array_table);
    case JSON_KIND_OBJECT: return sizeof(json_member_table);
    default: return 0;
  }
}

// Only unhooks the payload, which lies in the value's own block and goes when json_value_release
// frees that. The container destroyers call this last, once they are done with their table.
void destroy_scalar(json_value* value) {
  value->kind = &k_none;
  value->payload = nullptr;
}

// The items go before the slot storage because json_array_clear reads their pointers from it.
void destroy_array(json_value* value) {
  auto* table = static_cast<json_array_table*>(value->payload);
  json_array_clear(table, 1);
  std::free(table->items);
  table->items = nullptr;
  table->capacity = 0;
  destroy_scalar(value);
}

// Each pair is a malloc block of its own from json_members_append, so it is freed apart from its
// key and value, which live on if something else still holds a count.
void destroy_object(json_value* value) {
  auto* table = static_cast<json_member_table*>(value->payload);
  for (uint32_t i = 0; i < table->count; ++i) {
    json_member* member = table->members[i];
    if (member == nullptr) continue;
    json_value_release(member->key);
    json_value_release(member->value);
    std::free(member);
  }
  std::free(table->members);
  table->members = nullptr;
  table->count = table->capacity = 0;
  destroy_scalar(value);
}

// Capacity for one more entry with a free slot after it: first_growth when empty, else twice the count.
// Returns false when the count is at its maximum.
bool next_capacity(uint32_t count, uint32_t capacity, uint32_t first_growth, uint32_t* grown) {
  // Refusing the maximum also keeps count + 1 below from wrapping to 0.
  if (count == std::numeric_limits<uint32_t>::max()) return false;
  // An array at 5 of 7 keeps its capacity (7 > 6). At 6 of 7 it grows to 12, and an object at 4 of
  // 5 grows to 8.
  if (capacity != 0 && capacity > count + 1) {
    *grown = capacity;
    return true;
  }
  uint64_t wanted = capacity == 0 ? first_growth : static_cast<uint64_t>(count) * 2;
  // Doubling is too little for small counts: an empty table reserved at 1 would get 0 and is
  // raised to 2.
  if (wanted < static_cast<uint64_t>(count) + 2) wanted = static_cast<uint64_t>(count) + 2;
  // Near the top the spare slot is given up, but the entry being added still fits.
  if (wanted > std::numeric_limits<uint32_t>::max()) wanted = std::numeric_limits<uint32_t>::max();
  *grown = static_cast<uint32_t>(wanted);
  return true;
}

// Resizes a pointer table to `capacity` slots, zeroing the new ones.
template <typename T>
bool resize_slots(T*** slots, uint32_t old_capacity, uint32_t capacity) {
  if (capacity == old_capacity) return true;
  // Matters where size_t has 32 bits and the byte count could wrap.
  if (static_cast<uint64_t>(capacity) > std::numeric_limits<size_t>::max() / sizeof(T*)) return false;
  // The result goes to a temporary first: when realloc fails, the old table is still valid and
  // *slots still points to it.
  auto* grown = static_cast<T**>(std::realloc(*slots, static_cast<size_t>(capacity) * sizeof(T*)));
  if (grown == nullptr) return false;
  // Slots past the count must read as null, because json_array_set can raise the count over
  // several of them at once.
  if (capacity > old_capacity) std::memset(grown + old_capacity, 0, (capacity - old_capacity) * sizeof(T*));
  *slots = grown;
  return true;
}

}  // namespace

// Gives null for a kind without a descriptor as well as for lack of memory. Example: the text
// "abc" asks for 4 extra bytes behind the 4-byte length, 8 payload bytes in all.
json_value* json_value_new(int32_t kind, size_t extra_payload_bytes) {
  const json_kind* descriptor = kind_descriptor(kind);
  if (descriptor == nullptr) return nullptr;
  const size_t payload = payload_size(kind);
  // Written as a subtraction so that the sum below cannot wrap and yield a block that is too
  // small.
  if (extra_payload_bytes > std::numeric_limits<size_t>::max() - k_payload_offset - payload) return nullptr;
  const size_t size = k_payload_offset + payload + extra_payload_bytes;
  auto* block = static_cast<unsigned char*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* value = reinterpret_cast<json_value*>(block);
  value->kind = descriptor;
  value->payload = block + k_payload_offset;
  value->refcount = 0;
  return value;
}

json_value* json_int_new(int32_t number) {
  if (number == 0) return &s_statics[STATIC_ZERO];
  json_value* value = json_value_new(JSON_KIND_INTEGER, 0);
  if (value != nullptr) *static_cast<int32_t*>(value->payload) = number;
  return value;
}

// Negative zero compares equal to 0.0 but must keep its sign, so it gets a block of its own.
json_value* json_double_new(double number) {
  if (number == 0.0 && !std::signbit(number)) return &s_statics[STATIC_ZERO_DOUBLE];
  json_value* value = json_value_new(JSON_KIND_DOUBLE, 0);
  if (value != nullptr) *static_cast<double*>(value->payload) = number;
  return value;
}

// A zero length gives the shared empty string even when text is null. Otherwise null text, or a
// length the int32_t field cannot hold, gives null.
json_value* json_string_new(const char* text, size_t length) {
  if (length == 0) return &s_statics[STATIC_EMPTY_STRING];
  if (text == nullptr || length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;
  json_value* value = json_value_new(JSON_KIND_STRING, length + 1);
  if (value == nullptr) return nullptr;
  auto* string = static_cast<json_string*>(value->payload);
  string->length = static_cast<int32_t>(length);
  char* out = reinterpret_cast<char*>(string + 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
  return value;
}

json_value* json_array_new() { return json_value_new(JSON_KIND_ARRAY, 0); }
json_value* json_object_new() { return json_value_new(JSON_KIND_OBJECT, 0); }
json_value* json_null_value() { return &s_statics[STATIC_NULL]; }
json_value* json_bool_value(int truth) { return &s_statics[truth ? STATIC_TRUE : STATIC_FALSE]; }

int json_value_is_static(const json_value* value) {
  for (const json_value& s : s_statics)
    if (value == &s) return 1;
  return 0;
}

// The count stops at INT32_MAX rather than overflow into a negative number, which
// json_value_release would take for the last reference.
void json_value_retain(json_value* value) {
  if (value == nullptr || json_value_is_static(value)) return;
  if (value->refcount < std::numeric_limits<int32_t>::max()) ++value->refcount;
}

// A value held by one array has count 1 and is destroyed by that array's release. Held by two it
// has 2, so the first release leaves 1 and the second destroys it. Count 0, a value no container
// took, is destroyed at once, which is how a root is freed.
void json_value_release(json_value* value) {
  if (value == nullptr || json_value_is_static(value)) return;
  const int32_t count = value->refcount;
  if (count > 0) --value->refcount;
  if (count > 1) return;
  value->kind->destroy(value);
  std::free(value);
}

// The value is retained only after the table has grown, so on failure its count is unchanged and
// it is still the caller's to release.
int32_t json_array_append(json_array_table* table, json_value* value) {
  if (table == nullptr || value == nullptr) return JSON_TREE_ERROR_ARGUMENTS;
  uint32_t capacity = 0;
  if (!next_capacity(table->count, table->capacity, 7, &capacity)) return JSON_TREE_ERROR_LIMIT;
  if (!resize_slots(&table->items, table->capacity, capacity)) return JSON_TREE_ERROR_NO_MEMORY;
  table->capacity = capacity;
  json_value_retain(value);
  table->items[table->count++] = value;
  return JSON_TREE_OK;
}

int32_t json_array_set(json_array_table* table, uint32_t index, json_value* value) {
  if (table == nullptr || value == nullptr) return JSON_TREE_ERROR_ARGUMENTS;
  if (index >= table->count) {
    if (index == std::numeric_limits<uint32_t>::max()) return JSON_TREE_ERROR_LIMIT;
    // The index stands in for the count: setting index 9 in a new array starts from 7, which is
    // raised to 11 and leaves slot 10 free.
    if (index + 1 >= table->capacity) {
      uint32_t capacity = 0;
      if (!next_capacity(index, table->capacity, 7, &capacity)) return JSON_TREE_ERROR_LIMIT;
      if (!resize_slots(&table->items, table->capacity, capacity)) return JSON_TREE_ERROR_NO_MEMORY;
      table->capacity = capacity;
    }
    table->count = index + 1;
  }
  // Retain comes before release: putting a value back into its own slot takes its count from 1 to
  // 2 and back to 1, where the opposite order would destroy it.
  json_value_retain(value);
  json_value* old = table->items[index];
  table->items[index] = value;
  json_value_release(old);
  return JSON_TREE_OK;
}

int32_t json_array_reserve(json_array_table* table, uint32_t capacity) {
  if (table == nullptr) return JSON_TREE_ERROR_ARGUMENTS;
  if (capacity < table->count) return JSON_TREE_ERROR_LIMIT;
  // Reached only with a count of 0, since the check above refuses a capacity below the count.
  if (capacity == 0) {
    std::free(table->items);
    table->items = nullptr;
    table->capacity = 0;
    return JSON_TREE_OK;
  }
  // Storage is not shrunk: a smaller request succeeds and changes nothing.
  if (capacity <= table->capacity) return JSON_TREE_OK;
  if (!resize_slots(&table->items, table->capacity, capacity)) return JSON_TREE_ERROR_NO_MEMORY;
  table->capacity = capacity;
  return JSON_TREE_OK;
}

// Slots are nulled so that those past the count stay null for json_array_set. With release 0 the
// references are left to the caller. The storage is kept for reuse.
void json_array_clear(json_array_table* table, int release) {
  if (table == nullptr) return;
  for (uint32_t i = 0; i < table->count; ++i) {
    if (release) json_value_release(table->items[i]);
    table->items[i] = nullptr;
  }
  table->count = 0;
}

// The key must be a string because json_member_key casts its payload without a check of its own.
int32_t json_members_append(json_member_table* table, json_value* key, json_value* value) {
  if (table == nullptr || key == nullptr || value == nullptr || json_value_kind(key) != JSON_KIND_STRING)
    return JSON_TREE_ERROR_ARGUMENTS;
  uint32_t capacity = 0;
  if (!next_capacity(table->count, table->capacity, 5, &capacity)) return JSON_TREE_ERROR_LIMIT;
  if (!resize_slots(&table->members, table->capacity, capacity)) return JSON_TREE_ERROR_NO_MEMORY;
  table->capacity = capacity;
  // If this fails, the table may have grown but its count has not moved, so it stays valid.
  auto* member = static_cast<json_member*>(std::malloc(sizeof(json_member)));
  if (member == nullptr) return JSON_TREE_ERROR_NO_MEMORY;
  json_value_retain(key);
  json_value_retain(value);
  member->key = key;
  member->value = value;
  table->members[table->count++] = member;
  return JSON_TREE_OK;
}

int32_t json_value_kind(const json_value* value) { return value != nullptr ? value->kind->kind : JSON_KIND_NONE; }

int json_is_object(const json_value* value) { return json_value_kind(value) == JSON_KIND_OBJECT; }

json_member_table* json_get_members(const json_value* value) {
  return json_is_object(value) ? static_cast<json_member_table*>(value->payload) : nullptr;
}

json_array_table* json_get_items(const json_value* value) {
  return json_value_kind(value) == JSON_KIND_ARRAY ? static_cast<json_array_table*>(value->payload) : nullptr;
}

int json_members_iter_begin(const json_member_table* table, json_members_iter* iter) {
  if (table == nullptr || iter == nullptr) return 1;
  iter->table = table;
  iter->next = 0;
  return 0;
}

// The count is read afresh at each step, so members appended during a walk are visited too.
json_member* json_members_iter_next(json_members_iter* iter) {
  if (iter == nullptr || iter->table == nullptr) return nullptr;
  while (iter->next < iter->table->count) {
    json_member* member = iter->table->members[iter->next++];
    if (member != nullptr) return member;
  }
  return nullptr;
}

const json_string* json_member_key(const json_member* member) {
  return member != nullptr ? static_cast<const json_string*>(member->key->payload) : nullptr;
}

const char* json_string_text(const json_string* string) {
  return string != nullptr ? reinterpret_cast<const char*>(string + 1) : "";
}

const char* json_get_string(const json_value* value) {
  if (json_value_kind(value) != JSON_KIND_STRING) return nullptr;
  return json_string_text(static_cast<const json_string*>(value->payload));
}

// A linear search in insertion order. A null object or a value of another kind has no member
// table, which json_members_iter_begin turns into a null result.
json_value* json_object_find(const json_value* object, const char* key) {
  json_members_iter iter;
  if (key == nullptr || json_members_iter_begin(json_get_members(object), &iter) != 0) return nullptr;
  const size_t length = std::strlen(key);
  while (json_member* member = json_members_iter_next(&iter)) {
    const json_string* name = json_member_key(member);
    // Comparing lengths first keeps memcmp within both texts and stops a name with a zero byte
    // inside from matching a key equal to its start.
    if (static_cast<size_t>(name->length) == length && std::memcmp(json_string_text(name), key, length) == 0)
      return member->value;
  }
  return nullptr;
}

// A double is not converted, even when its value is whole.
int json_get_int32(const json_value* value, int32_t* out) {
  if (json_value_kind(value) != JSON_KIND_INTEGER || out == nullptr) return 0;
  *out = *static_cast<const int32_t*>(value->payload);
  return 1;
}

int json_get_double(const json_value* value, double* out) {
  if (out == nullptr) return 0;
  switch (json_value_kind(value)) {
    case JSON_KIND_DOUBLE: *out = *static_cast<const double*>(value->payload); return 1;
    // A double holds every 32-bit integer exactly, so nothing is lost here.
    case JSON_KIND_INTEGER: *out = *static_cast<const int32_t*>(value->payload); return 1;
    default: return 0;
  }
}

int json_get_bool(const json_value* value, int* out) {
  if (json_value_kind(value) != JSON_KIND_BOOLEAN || out == nullptr) return 0;
  *out = value->payload != nullptr ? 1 : 0;
  return 1;
}
