// Fuzzes the engine's JSON parser and tree builder: the text is parsed with the stream defaults, then
// with comments allowed and a deeper limit, and every tree built is walked and released.
#include <cstddef>
#include <cstdint>

#include "engine/session/json_tree.h"

namespace {

size_t walk(const json_value* value) {
  size_t n = 1;
  if (json_array_table* items = json_get_items(value)) {
    for (uint32_t i = 0; i < items->count; ++i) n += walk(items->items[i]);
  } else if (json_member_table* members = json_get_members(value)) {
    json_members_iter iter;
    json_members_iter_begin(members, &iter);
    while (json_member* m = json_members_iter_next(&iter)) {
      n += json_string_text(json_member_key(m))[0] == '\0' ? 1 : 0;
      n += walk(m->value);
    }
  } else if (const char* text = json_get_string(value)) {
    n += text[0] != '\0';
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const uint32_t options[] = {0, 25, (1u << 16) | 200u};
  for (int i = 0; i < 3; ++i) {
    json_value* root = nullptr;
    json_position position{};
    const int32_t result = json_parse_text(&root, text, size, i == 0 ? nullptr : &options[i], &position);
    if (result == 0) {
      if (walk(root) == 0) __builtin_trap();
      json_value_release(root);
    } else if (root != nullptr) {
      __builtin_trap();  // a failed parse leaves nothing behind
    }
  }
  return 0;
}
