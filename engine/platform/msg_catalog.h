#pragma once
// The engine's built-in message catalog and its hash index.
//
// Every message that a user may see is a catalog code with named arguments; the catalog gives each
// code a category bit and one or more templates ("variants", one per level) in which %name% stands for
// the argument or record field of that name. The table itself (`msg_catalog_entries`, ascending code
// order) is generated at build time from engine/platform/msg_catalog.tsv by engine/tools/
// msg_catalog_gen; only the chain links of its entries are written at run time.
//
// Lifecycle and threads: `msg_catalog_init` links the table into a bucket array and must run once,
// before any message system is created and before a second thread looks codes up; `msg_catalog_free`
// drops the index after the last message system is gone. Between the two, `msg_catalog_find` only
// reads and is safe from any number of threads. Calling `msg_catalog_init` again rebuilds the index
// from scratch (it is not meant to run while lookups are in progress).
#include <cstdint>

// Category bits (one per entry; the engine does not filter by category).
enum : int32_t {
  MSG_CATEGORY_LEGACY = 1,
  MSG_CATEGORY_NETWORK = 2,
  MSG_CATEGORY_FILE_SYSTEM = 4,
  MSG_CATEGORY_SECURITY = 8,
  MSG_CATEGORY_APPLICATION = 16,
  MSG_CATEGORY_COMMAND = 32,
  MSG_CATEGORY_CONFIGURATION = 64,
  MSG_CATEGORY_OS = 128,
  MSG_CATEGORY_TLS_INFORMATION = 256,
  MSG_CATEGORY_PROCESS_MESSAGE = 512,
  MSG_CATEGORY_PROCESS_ERROR = 1024,
};

// Code 1 is not in the catalog: it marks a post whose argument format is raw text.
enum : int32_t { MSG_CODE_RAW_TEXT = 1 };

struct msg_catalog_variant {
  int32_t level;     // 1 for the first variant; the engine always expands at level 1
  const char* text;  // template with %name% placeholders
};

struct msg_catalog_entry {
  msg_catalog_entry* next;  // next entry in the same hash bucket (set by msg_catalog_init)
  int32_t code;             // unique, ascending in the table
  int32_t category;         // one MSG_CATEGORY_ bit
  int32_t variant_count;    // at least 1
  const msg_catalog_variant* variants;
};

// The generated table and its length.
extern msg_catalog_entry msg_catalog_entries[];
extern const int32_t msg_catalog_entry_count;

// Builds the index; 1 on success, 0 when the bucket array cannot be allocated (the catalog then finds
// nothing).
int msg_catalog_init();

// Frees the bucket array; lookups find nothing afterwards.
void msg_catalog_free();

// The entry of a code, or null when the code is not in the catalog or the index is not built.
const msg_catalog_entry* msg_catalog_find(int32_t code);

// The bucket of a code in an index of 2^bits buckets: ((low 16 bits of code x 0x9E37) mod 65536)
// >> (16 - min(bits, 16)). Exposed for the index's own tests.
uint32_t msg_catalog_bucket(int32_t code, int bits);
