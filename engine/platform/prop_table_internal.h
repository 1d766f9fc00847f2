#pragma once
// Internal layout of prop_table, shared by its implementation files and the tests that check sharing
// and block sizes. Every field is guarded by the table's lock.

#include <cstdint>

#include "engine/platform/prop_table.h"

constexpr int32_t PROP_BUCKETS = 2048;
constexpr int32_t PROP_POOL_STEP = 32768;
constexpr int32_t PROP_BLOCK_STEP = 4096;
constexpr int32_t PROP_POOL_VALUE_LIMIT = 2048;  // a replacing value above this goes to a private block

// A private block: its capacity and the NUL-terminated text.
struct prop_block {
  uint32_t capacity;
  uint32_t reserved;
  char text[1];
};

struct prop_node {
  prop_node* next;    // next node of the same chain
  const char* text;   // the pool text, or the block's text
  int32_t length;     // without the NUL
  prop_node* value;   // on a name node with a value: the value's node
  prop_block* block;  // private block, or null for a pool text (then the node is in a chain)
};

// One piece of the pool; texts are appended and never move.
struct prop_chunk {
  prop_chunk* next;
  int32_t capacity;
  int32_t used;
  char data[1];
};

// A block that a later value replaced, kept until the table is freed.
struct prop_retired {
  prop_retired* next;
  prop_block* block;
};

struct prop_table {
  prop_chunk* chunks;   // newest first; new texts go into the first
  int32_t pool_capacity;  // bytes allocated for pool texts, over all chunks
  int32_t pool_used;      // bytes of pool texts stored
  prop_node* buckets[PROP_BUCKETS];
  prop_node* block_nodes;  // value nodes with private blocks (linked through next)
  prop_retired* retired;
  int32_t lock;
};
