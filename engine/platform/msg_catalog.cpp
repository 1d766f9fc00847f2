#include "engine/platform/msg_catalog.h"

#include <cstdlib>

namespace {

// The index: 2^bits bucket heads, each the first entry of a chain in table order.
msg_catalog_entry** g_buckets = nullptr;
int g_bits = 0;

}  // namespace

uint32_t msg_catalog_bucket(int32_t code, int bits) {
  const uint32_t low = static_cast<uint32_t>(code) & 0xFFFFu;
  const uint32_t hash = (low * 0x9E37u) & 0xFFFFu;
  const int shift = 16 - (bits < 16 ? bits : 16);
  return hash >> shift;
}

int msg_catalog_init() {
  msg_catalog_free();
  int bits = 0;
  while ((int64_t{1} << bits) < msg_catalog_entry_count)
    ++bits;
  const std::size_t count = std::size_t{1} << bits;
  auto** buckets = static_cast<msg_catalog_entry**>(std::calloc(count, sizeof(msg_catalog_entry*)));
  if (!buckets)
    return 0;
  // Tails of the chains while linking, so that each entry goes to the end of its chain in O(1).
  auto** tails = static_cast<msg_catalog_entry**>(std::calloc(count, sizeof(msg_catalog_entry*)));
  for (int32_t i = 0; i < msg_catalog_entry_count; ++i) {
    msg_catalog_entry* entry = &msg_catalog_entries[i];
    entry->next = nullptr;
    const uint32_t b = msg_catalog_bucket(entry->code, bits);
    if (!buckets[b]) {
      buckets[b] = entry;
    } else if (tails) {
      tails[b]->next = entry;
    } else {
      msg_catalog_entry* last = buckets[b];
      while (last->next)
        last = last->next;
      last->next = entry;
    }
    if (tails)
      tails[b] = entry;
  }
  std::free(tails);
  g_bits = bits;
  g_buckets = buckets;
  return 1;
}

void msg_catalog_free() {
  std::free(g_buckets);
  g_buckets = nullptr;
  g_bits = 0;
}

const msg_catalog_entry* msg_catalog_find(int32_t code) {
  if (!g_buckets)
    return nullptr;
  for (const msg_catalog_entry* e = g_buckets[msg_catalog_bucket(code, g_bits)]; e; e = e->next) {
    if (e->code == code)
      return e;
  }
  return nullptr;
}
