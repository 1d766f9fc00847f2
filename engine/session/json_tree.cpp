/*
 * Builds a tree of values from JSON text by feeding the parser byte by byte and handling its
 * events. json_parse_stream pulls the bytes from a reader and tracks the position, while
 * json_value_build_callback puts new values into the innermost open container, under the pending
 * key if there is one. json_parse_text wraps a block of memory in a reader and takes the same
 * path. An error in the callback is kept in the build state and stops the parser; map_failure then
 * combines both sources into one result.
 */
#include "engine/session/json_tree.h"

#include <cstdlib>
#include <cstring>

#include "engine/session/json_parser.h"

namespace {

constexpr int32_t k_default_depth = 25;

// The builder's state. The root holds one reference of its own; every open container (the root
// included) holds one more on the open stack; the pending key holds none until a member takes it.
struct json_build_state {
  json_parser* parser;
  json_value* root;
  json_value* current;
  json_array_table open;
  json_value* pending_key;
  int32_t error;
  int32_t keys;
  // Leaves out the root, which does not pass through add_value: [1,[2]] gives 3.
  int32_t values;
};

// Keeps the first error. The false reaches the parser as a 0 from the callback, which fails the
// current character.
bool fail(json_build_state* s, int32_t error) {
  if (s->error == JSON_TREE_OK) s->error = error;
  return false;
}

// Puts a new value into the current container: as a member under the pending key, or as an item.
// On failure the value is released (a new value has count 0, so it is freed).
bool add_value(json_build_state* s, json_value* value) {
  int32_t error = JSON_TREE_OK;
  if (s->pending_key != nullptr) {
    if (!json_is_object(s->current)) error = JSON_TREE_ERROR_UNEXPECTED;
    else error = json_members_append(json_get_members(s->current), s->pending_key, value);
    if (error == JSON_TREE_OK) s->pending_key = nullptr;  // the member holds it now
  } else {
    json_array_table* items = json_get_items(s->current);
    error = items == nullptr ? JSON_TREE_ERROR_UNEXPECTED : json_array_append(items, value);
  }
  if (error != JSON_TREE_OK) {
    json_value_release(value);
    return fail(s, error);
  }
  ++s->values;
  return true;
}

bool open_container(json_build_state* s, json_value* container) {
  if (container == nullptr) return fail(s, JSON_TREE_ERROR_NO_MEMORY);
  // A nested container joins its parent before current moves on to it, because add_value works on
  // current. If the append to open fails afterwards, nothing is released here: the root or the
  // parent already holds the container.
  if (s->root == nullptr) {
    json_value_retain(container);
    s->root = container;
  } else if (!add_value(s, container)) {
    return false;
  }
  const int32_t error = json_array_append(&s->open, container);
  if (error != JSON_TREE_OK) return fail(s, error);
  s->current = container;
  return true;
}

bool close_container(json_build_state* s) {
  if (s->open.count == 0) return fail(s, JSON_TREE_ERROR_LIMIT);
  json_value* top = s->open.items[--s->open.count];
  s->open.items[s->open.count] = nullptr;
  // Gives up only the open stack's reference; the parent's or the root's own reference keeps the
  // container alive.
  json_value_release(top);
  s->current = s->open.count > 0 ? s->open.items[s->open.count - 1] : s->root;
  return true;
}

bool add_scalar(json_build_state* s, json_value* value) {
  if (value == nullptr) return fail(s, JSON_TREE_ERROR_NO_MEMORY);
  return add_value(s, value);
}

int json_value_build_callback(void* context, int32_t type, const json_parser_value* v) {
  auto* s = static_cast<json_build_state*>(context);
  switch (type) {
    case JSON_EVENT_ARRAY_BEGIN: return open_container(s, json_array_new());
    case JSON_EVENT_OBJECT_BEGIN: return open_container(s, json_object_new());
    case JSON_EVENT_ARRAY_END:
    case JSON_EVENT_OBJECT_END: return close_container(s);
    case JSON_EVENT_INTEGER: return add_scalar(s, json_int_new(v->integer));
    case JSON_EVENT_FLOAT: return add_scalar(s, json_double_new(v->number));
    case JSON_EVENT_STRING: return add_scalar(s, json_string_new(v->text, v->length));
    case JSON_EVENT_NULL: return add_scalar(s, json_null_value());
    case JSON_EVENT_TRUE: return add_scalar(s, json_bool_value(1));
    case JSON_EVENT_FALSE: return add_scalar(s, json_bool_value(0));
    case JSON_EVENT_KEY: {
      json_value* key = json_string_new(v->text, v->length);
      if (key == nullptr) return fail(s, JSON_TREE_ERROR_NO_MEMORY);
      json_value_release(s->pending_key);
      s->pending_key = key;
      ++s->keys;
      return 1;
    }
    default: return fail(s, JSON_TREE_ERROR_UNEXPECTED);
  }
}

int32_t map_failure(const json_build_state* s) {
  // The parser's code comes first. It is 0 when the callback declined, and then the builder's own
  // error counts. With neither set, as for a comma after the root, the result is
  // JSON_TREE_ERROR_UNEXPECTED.
  const int32_t parser_error = json_parser_error(s->parser);
  if (parser_error == JSON_ERROR_OUT_OF_MEMORY) return JSON_TREE_ERROR_NO_MEMORY;
  if (parser_error != JSON_ERROR_NONE) return JSON_TREE_ERROR_PARSER_BASE + parser_error;
  if (s->error != JSON_TREE_OK) return s->error;
  return JSON_TREE_ERROR_UNEXPECTED;
}

void free_build_state(json_build_state* s) {
  json_array_clear(&s->open, 1);
  json_array_reserve(&s->open, 0);
  json_value_release(s->pending_key);
  json_value_release(s->root);
  json_parser_free(s->parser);
}

}  // namespace

int32_t json_parse_stream(json_value** root, json_reader reader, void* reader_context, const uint32_t* options,
                          json_position* position) {
  if (root == nullptr || reader == nullptr) return JSON_TREE_ERROR_ARGUMENTS;
  json_build_state state;
  std::memset(&state, 0, sizeof state);

  json_parser_config config;
  json_parser_config_init(&config);
  config.callback = json_value_build_callback;
  config.callback_context = &state;
  // The low 16 bits are the nesting limit and the next 8 switch comments on: 0x00010019 means
  // depth 25 with comments. A limit of 0 is raised to 1 by json_parser_new.
  config.depth = options != nullptr ? static_cast<int32_t>(*options & 0xFFFFu) : k_default_depth;
  config.allow_comments = options != nullptr && ((*options >> 16) & 0xFFu) != 0;
  state.parser = json_parser_new(&config);
  if (state.parser == nullptr) return JSON_TREE_ERROR_NO_MEMORY;

  int32_t result = JSON_TREE_OK;
  int32_t line = 1;
  int32_t column = 0;
  int64_t offset = 0;
  for (;;) {
    char byte = 0;
    size_t length = 1;
    const int32_t read = reader(reader_context, &byte, &length);
    // A non-zero code from the reader ends the parse and is returned unchanged; a length of 0
    // marks the end of the text.
    if (read != 0) {
      result = read;
      break;
    }
    if (length == 0) break;
    ++offset;
    if (byte == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    // Without the cast, a byte above 127 could arrive as a negative number where char is signed,
    // and the parser would refuse it.
    if (!json_parser_char(state.parser, static_cast<unsigned char>(byte))) {
      result = map_failure(&state);
      break;
    }
  }
  if (result == JSON_TREE_OK) {
    // json_parser_done also accepts a text that opened no container; the null root reveals that.
    if (!json_parser_done(state.parser)) result = map_failure(&state);
    else if (state.root == nullptr) result = JSON_TREE_ERROR_NO_ROOT;
  }

  if (position != nullptr) {
    position->line = line;
    position->column = column;
    position->offset = offset;
    position->error = result;
    position->keys = state.keys;
    position->values = state.values;
  }
  if (result != JSON_TREE_OK) {
    free_build_state(&state);
    return result;
  }
  json_value* tree = state.root;
  // Taking the root out of the state keeps free_build_state from releasing the tree. The count is
  // set to 0 directly, because releasing the last reference would free it; the caller gets the
  // tree like a new value, with no reference held.
  state.root = nullptr;
  tree->refcount = 0;
  free_build_state(&state);
  *root = tree;
  return JSON_TREE_OK;
}

int32_t json_text_reader(void* context, char* buffer, size_t* length) {
  auto* source = static_cast<json_text_source*>(context);
  // Once nothing remains, n is 0, which json_parse_stream takes as the end.
  const size_t n = *length < source->remaining ? *length : source->remaining;
  std::memcpy(buffer, source->text, n);
  source->text += n;
  source->remaining -= n;
  *length = n;
  return 0;
}

int32_t json_parse_text(json_value** root, const char* text, size_t length, const uint32_t* options,
                        json_position* position) {
  // The shortest complete texts, {} and [], have two characters, so anything shorter is refused
  // without starting a parser.
  const int32_t refused = root == nullptr || text == nullptr ? JSON_TREE_ERROR_ARGUMENTS
                          : length < 2                        ? JSON_TREE_ERROR_LIMIT
                                                              : 0;
  if (refused != 0) {
    if (position != nullptr) *position = json_position{1, 0, 0, refused, 0, 0};  // stopped before the start
    return refused;
  }
  json_text_source source{text, length};
  return json_parse_stream(root, json_text_reader, &source, options, position);
}
