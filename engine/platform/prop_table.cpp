/*
 * Keeps names and values as interned texts in hashed chains and links each set name to the node of
 * its value. Names and pool values share one node type, so equal texts share a node whichever role
 * they play. A long value that replaces a pool value gets a block of its own outside the chains.
 * Changes redirect pointers and keep the old text, which is why a pointer from prop_get stays
 * readable until prop_table_free. Serializing and copying are visitors run by prop_for_each under
 * the table's lock.
 */
#include "engine/platform/prop_table.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/prop_table_internal.h"
#include "engine/platform/sys_lock.h"

namespace {

// Holds a table's lock for a scope; ok() is false when it could not be had (caller without a slot).
class table_lock {
 public:
  explicit table_lock(const prop_table* table)
      : lock_(table->lock), ok_(sys_lock_acquire(lock_, SYS_INFINITE) == SYS_WAIT_OBTAINED) {}
  ~table_lock() {
    if (ok_) sys_lock_release(lock_);
  }
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;
  bool ok() const { return ok_; }

 private:
  int32_t lock_;
  bool ok_;
};

// The mask picks a bucket evenly only while PROP_BUCKETS is a power of two.
prop_node*& bucket_of(prop_table* t, const char* text, int32_t length) {
  return t->buckets[prop_hash_name(text, length) & (PROP_BUCKETS - 1)];
}

// Chains are in ascending length, so the search ends at the first longer text. A node that is
// found may still have no value.
prop_node* search(prop_table* t, const char* text, int32_t length) {
  for (prop_node* n = bucket_of(t, text, length); n != nullptr; n = n->next) {
    if (n->length < length) continue;
    if (n->length > length) break;
    if (memcmp(n->text, text, static_cast<size_t>(length)) == 0) return n;
  }
  return nullptr;
}

// Header and characters share one allocation. A chunk is not resized later, so the texts in it
// keep their addresses.
prop_chunk* new_chunk(int32_t capacity) {
  auto* c = static_cast<prop_chunk*>(malloc(offsetof(prop_chunk, data) + static_cast<size_t>(capacity)));
  if (c == nullptr) return nullptr;
  c->next = nullptr;
  c->capacity = capacity;
  c->used = 0;
  return c;
}

// The capacity must exceed length to leave room for the NUL; both callers compute it that way.
prop_block* new_block(uint32_t capacity, const char* text, int32_t length) {
  auto* b = static_cast<prop_block*>(malloc(static_cast<size_t>(capacity) + 8));
  if (b == nullptr) return nullptr;
  b->capacity = capacity;
  b->reserved = 0;
  memcpy(b->text, text, static_cast<size_t>(length));
  b->text[length] = '\0';
  return b;
}

// Puts a replaced block on the list that prop_table_free releases. On false the block still
// belongs to its node.
bool retire(prop_table* t, prop_block* block) {
  auto* r = static_cast<prop_retired*>(malloc(sizeof(prop_retired)));
  if (r == nullptr) return false;
  r->block = block;
  r->next = t->retired;
  t->retired = r;
  return true;
}

// Interns text as a pool text and links its node into its chain; null when memory is short.
prop_node* intern_pool(prop_table* t, const char* text, int32_t length) {
  prop_chunk* c = t->chunks;
  // Only the newest chunk is tried; the unused tail of an older one is given up.
  if (c == nullptr || c->capacity - c->used <= length + 1) {
    // The total is rounded to whole steps and always ends above what is needed. With step S, a
    // pool of S and a text of S characters, grown is 3S and the new chunk gets 2S.
    const int64_t grown = (static_cast<int64_t>(t->pool_capacity) + length + 1) / PROP_POOL_STEP * PROP_POOL_STEP +
                          PROP_POOL_STEP;
    if (grown > INT32_MAX) return nullptr;
    c = new_chunk(static_cast<int32_t>(grown - t->pool_capacity));
    if (c == nullptr) return nullptr;
    c->next = t->chunks;
    t->chunks = c;
    t->pool_capacity = static_cast<int32_t>(grown);
  }
  auto* n = static_cast<prop_node*>(malloc(sizeof(prop_node)));
  if (n == nullptr) return nullptr;
  char* stored = c->data + c->used;
  memcpy(stored, text, static_cast<size_t>(length));
  stored[length] = '\0';
  // Space is claimed only after the node exists, so a failed allocation above uses up none.
  c->used += length + 1;
  t->pool_used += length + 1;
  *n = prop_node{nullptr, stored, length, nullptr, nullptr};
  // In front of the first node at least as long: ascending lengths, newest first among equals.
  prop_node** at = &bucket_of(t, text, length);
  while (*at != nullptr && (*at)->length < length) at = &(*at)->next;
  n->next = *at;
  *at = n;
  return n;
}

// The node goes on block_nodes and not into a bucket, so search() cannot give it to a second name.
// That is what lets rewrite_block change the node without altering another name's value.
prop_node* intern_block(prop_table* t, const char* text, int32_t length) {
  const auto capacity = static_cast<uint32_t>((length / PROP_BLOCK_STEP + 1) * PROP_BLOCK_STEP);
  prop_block* b = new_block(capacity, text, length);
  if (b == nullptr) return nullptr;
  auto* n = static_cast<prop_node*>(malloc(sizeof(prop_node)));
  if (n == nullptr) {
    free(b);
    return nullptr;
  }
  *n = prop_node{t->block_nodes, b->text, length, nullptr, b};
  t->block_nodes = n;
  return n;
}

// Gives a block value node a new text. Readers may still hold the old text, so the old block is kept
// (retired) rather than overwritten or freed. The capacity follows the designed growth.
bool rewrite_block(prop_table* t, prop_node* node, const char* text, int32_t length) {
  uint32_t capacity = node->block->capacity;
  // A text that fits keeps the old capacity, though it still gets a new block. Otherwise old
  // capacity and new length add up: with step S, a block of S given S characters grows to 3S.
  if (static_cast<int64_t>(length) + 2 > capacity) {
    capacity = static_cast<uint32_t>((capacity + static_cast<uint32_t>(length) + 1) / PROP_BLOCK_STEP * PROP_BLOCK_STEP +
                                     PROP_BLOCK_STEP);
  }
  prop_block* b = new_block(capacity, text, length);
  if (b == nullptr) return false;
  // The old block must be on the retired list before the node lets go of it. If that fails, the
  // new block is dropped and the old value stands.
  if (!retire(t, node->block)) {
    free(b);
    return false;
  }
  node->block = b;
  node->text = b->text;
  node->length = length;
  return true;
}

// Returns -1 for a text too long for int32_t; the margin of 16 keeps sums such as length + 1 from
// overflowing.
int32_t text_length(const char* text) {
  const size_t n = strlen(text);
  return n > INT32_MAX - 16 ? -1 : static_cast<int32_t>(n);
}

}  // namespace

prop_table* prop_table_create() {
  auto* t = static_cast<prop_table*>(calloc(1, sizeof(prop_table)));
  if (t == nullptr) return nullptr;
  t->chunks = new_chunk(PROP_POOL_STEP);
  // The lock is created only when the first chunk exists, so the one test below covers both
  // failures.
  t->lock = t->chunks != nullptr ? sys_lock_create(0) : SYS_NONE;
  if (t->lock == SYS_NONE) {
    free(t->chunks);
    free(t);
    return nullptr;
  }
  t->pool_capacity = PROP_POOL_STEP;
  return t;
}

// Takes no lock: the caller must make sure that no thread still uses the table or a text obtained
// from prop_get.
void prop_table_free(prop_table* table) {
  if (table == nullptr) return;
  // Frees the nodes only; their texts lie in the chunks released further down.
  for (prop_node*& head : table->buckets) {
    for (prop_node* n = head; n != nullptr;) {
      prop_node* next = n->next;
      free(n);
      n = next;
    }
  }
  for (prop_node* n = table->block_nodes; n != nullptr;) {
    prop_node* next = n->next;
    free(n->block);
    free(n);
    n = next;
  }
  for (prop_retired* r = table->retired; r != nullptr;) {
    prop_retired* next = r->next;
    free(r->block);
    free(r);
    r = next;
  }
  for (prop_chunk* c = table->chunks; c != nullptr;) {
    prop_chunk* next = c->next;
    free(c);
    c = next;
  }
  sys_lock_destroy(table->lock);
  free(table);
}

int32_t prop_set(prop_table* table, const char* name, const char* value) {
  if (table == nullptr || name == nullptr || name[0] == '\0') return 0;
  // An empty value is not stored but removes the name, so the result is 0 when there was nothing
  // to remove.
  if (value == nullptr || value[0] == '\0') return prop_remove(table, name);
  const int32_t name_length = text_length(name);
  const int32_t value_length = text_length(value);
  if (name_length < 0 || value_length < 0) return 0;
  table_lock held(table);
  if (!held.ok()) return 0;
  prop_node* n = search(table, name, name_length);
  // If storing the value fails after this, a new name stays in its chain without a value and reads
  // as unset; an existing name keeps its former value.
  if (n == nullptr && (n = intern_pool(table, name, name_length)) == nullptr) return 0;
  prop_node* v;
  // The value being replaced decides the storage. A block value stays in a block however short the
  // new text is, a pool value moves to a block once the new text passes the limit, and a first
  // value goes to the pool at any length.
  if (n->value != nullptr && n->value->block != nullptr) {
    if (!rewrite_block(table, n->value, value, value_length)) return 0;
    v = n->value;
  } else if (n->value != nullptr && value_length > PROP_POOL_VALUE_LIMIT) {
    v = intern_block(table, value, value_length);
  } else {
    v = search(table, value, value_length);
    if (v == nullptr) v = intern_pool(table, value, value_length);
  }
  if (v == nullptr) return 0;
  n->value = v;
  return 1;
}

const char* prop_get(prop_table* table, const char* name) {
  if (table == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  const int32_t length = text_length(name);
  if (length < 0) return nullptr;
  table_lock held(table);
  if (!held.ok()) return nullptr;
  const prop_node* n = search(table, name, length);
  return n != nullptr && n->value != nullptr ? n->value->text : nullptr;
}

char* prop_get_copy(prop_table* table, const char* name) {
  if (table == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  table_lock held(table);
  if (!held.ok()) return nullptr;
  // prop_get takes the same lock again, so this relies on a lock that its owning thread may
  // acquire twice. The caller frees the copy.
  const char* value = prop_get(table, name);
  return value != nullptr ? strdup(value) : nullptr;
}

// The name's node stays in its chain for a later prop_set, which then treats the name as having no
// earlier value.
int32_t prop_remove(prop_table* table, const char* name) {
  if (table == nullptr || name == nullptr || name[0] == '\0') return 0;
  const int32_t length = text_length(name);
  if (length < 0) return 0;
  table_lock held(table);
  if (!held.ok()) return 0;
  prop_node* n = search(table, name, length);
  if (n == nullptr || n->value == nullptr) return 0;
  n->value = nullptr;  // a block node stays with its text for readers; freed with the table
  return 1;
}

// Visits in bucket order, which follows the hash and not the order of setting. The table stays
// locked during the calls, and a non-zero result from visit ends the run with -1.
int32_t prop_for_each(prop_table* table, prop_visit_fn visit, void* user) {
  if (table == nullptr || visit == nullptr) return 0;
  table_lock held(table);
  if (!held.ok()) return 0;
  int32_t visited = 0;
  for (prop_node* head : table->buckets) {
    for (prop_node* n = head; n != nullptr; n = n->next) {
      // Such a node is a removed name or a text that serves only as a value.
      if (n->value == nullptr) continue;
      ++visited;
      if (visit(user, n->text, n->value->text) != 0) return -1;
    }
  }
  return visited;
}

namespace {

struct serialize_state {
  prop_line_fn line;
  void* user;
  char* buffer;
  size_t size;
  bool failed;
};

int serialize_one(void* user, const char* name, const char* value) {
  auto* s = static_cast<serialize_state*>(user);
  // The 2 covers '=' and the NUL: "k" and "v" need 4 bytes.
  const size_t needed = strlen(name) + strlen(value) + 2;
  if (needed > s->size) {
    char* bigger = static_cast<char*>(malloc(needed));
    if (bigger == nullptr) {
      s->failed = true;
      return 1;
    }
    // The old line is no longer needed, so the buffer is replaced without copying its contents.
    free(s->buffer);
    s->buffer = bigger;
    s->size = needed;
  }
  snprintf(s->buffer, s->size, "%s=%s", name, value);
  return s->line(s->user, s->buffer);
}

}  // namespace

// One buffer serves all lines, so the line callback must copy what it wants to keep. The result is
// -1 both when that callback stops and when memory runs out.
int32_t prop_serialize(prop_table* table, prop_line_fn line, void* user) {
  if (table == nullptr || line == nullptr) return -1;
  serialize_state s{line, user, static_cast<char*>(malloc(4610)), 4610, false};
  if (s.buffer == nullptr) return -1;
  const int32_t lines = prop_for_each(table, serialize_one, &s);
  free(s.buffer);
  return lines;
}

namespace {

int copy_one(void* user, const char* name, const char* value) {
  auto* target = static_cast<prop_table*>(user);
  // The prefix must match in exact case. Returning 0 for a name passed over keeps the visit going.
  if (strncmp(name, PROP_ENGINE_PREFIX, PROP_ENGINE_PREFIX_LENGTH) != 0 || prop_is_copy_excluded(name)) return 0;
  if (prop_is_multiline(name) && value != nullptr) {
    char* escaped = nullptr;
    // A value with line breaks is stored in escaped form; one without them gives 0 here and is set
    // unchanged below.
    if (str_escape_newlines(value, 1073741824, &escaped) > 0) {
      prop_set(target, name, escaped);
      free(escaped);
      return 0;
    }
  }
  prop_set(target, name, value);
  return 0;
}

}  // namespace

prop_table* prop_table_copy(prop_table* source) {
  if (source == nullptr) return nullptr;
  prop_table* copy = prop_table_create();
  if (copy == nullptr) return nullptr;
  // The count includes names that copy_one passes over. An empty source therefore gives null, but
  // a source holding only such names gives an empty table.
  if (prop_for_each(source, copy_one, copy) <= 0) {
    prop_table_free(copy);
    return nullptr;
  }
  return copy;
}
