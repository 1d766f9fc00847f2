/*
 * Creates, fills and frees the records that describe one transferred file or directory, and turns
 * their state into response codes. manifest_item_new builds on manifest_item_alloc and
 * manifest_item_set_text, and its failure path relies on manifest_item_free accepting a
 * half-filled item. The end-block functions at the bottom write and read a fixed 48-byte record in
 * place, so its fields go through the same pair of byte helpers.
 */
#include "engine/session/manifest_item.h"

#include <cstdlib>
#include <cstring>

#include "engine/api/tecl_session.h"

manifest_item* manifest_item_alloc() {
  auto* item = static_cast<manifest_item*>(calloc(1, sizeof(manifest_item)));
  if (item == nullptr) return nullptr;
  // Item and attributes are allocated as a pair: if the second allocation fails the first is
  // released, so a caller with a non-null item can use its attributes without a check.
  item->attributes = static_cast<item_attributes*>(calloc(1, sizeof(item_attributes)));
  if (item->attributes == nullptr) {
    free(item);
    return nullptr;
  }
  return item;
}

int32_t manifest_item_set_text(char** slot, const char* text) {
  char* copy = nullptr;
  if (text != nullptr) {
    // The copy is made before the old text is freed, so a failure leaves the slot intact and text
    // may even point into the string being replaced.
    copy = strdup(text);
    if (copy == nullptr) return -1;
  }
  free(*slot);
  *slot = copy;
  return 0;
}

manifest_item* manifest_item_new(const char* name, uint32_t sequence, const fs_stat_record* stat) {
  manifest_item* item = manifest_item_alloc();
  if (item == nullptr) return nullptr;
  if (manifest_item_set_text(&item->attributes->name, name != nullptr ? name : "") != 0) {
    // Fields not yet filled are still null from calloc, and free accepts null, so the ordinary
    // free function also serves here.
    manifest_item_free(item);
    return nullptr;
  }
  item->sequence = sequence;
  item_attributes* a = item->attributes;
  if (stat != nullptr) {
    a->access_time = static_cast<uint64_t>(stat->access_time);
    a->modify_time = static_cast<uint64_t>(stat->modification_time);
    a->device = static_cast<uint32_t>(stat->drive);
    a->file_id = 0;
    a->status_word = 0;
    a->mode = stat->mode;
    a->windows_attributes = stat->attributes;
    a->size = stat->size;
  }
  return item;
}

void manifest_item_free(manifest_item* item) {
  if (item == nullptr) return;
  if (item_attributes* a = item->attributes) {
    free(a->target_name);
    free(a->link_target);
    free(a->extra_text_1);
    free(a->extra_text_2);
    free(a->blob);
    free(a->name);
    free(a);
  }
  free(item->end_block);
  free(item);
}

void tecl_file_list_free(manifest_item* list) {
  while (list != nullptr) {
    // The link is read first because the item holding it is gone after the next call.
    manifest_item* next = list->next;
    manifest_item_free(list);
    list = next;
  }
}

const char* manifest_item_target_name(const manifest_item* item) {
  if (item == nullptr || item->attributes == nullptr) return "";
  if (item->attributes->target_name != nullptr) return item->attributes->target_name;
  return item->attributes->name != nullptr ? item->attributes->name : "";
}

uint8_t disposition_for_item(const manifest_item* item) {
  switch (item->state) {
    case ITEM_SEND:
      // ITEM_FINAL counts only in this state: ITEM_SEND with the flag gives 18, without it 14.
      return (item->flags & ITEM_FINAL) != 0 ? DISPOSITION_DONE_FILE : DISPOSITION_SEND_FILE;
    case ITEM_SEND_ATTRIBUTES:
      return DISPOSITION_SEND_ATTRIBUTES;
    case ITEM_SKIP:
    case ITEM_SKIP_HOOK:
      return DISPOSITION_SKIP_FILE;
    // States without a case of their own end here too, so ITEM_DESCRIBED or ITEM_FAILED also gives
    // 17.
    default:
      return DISPOSITION_SKIP_ERROR;
  }
}

const char* disposition_name(int32_t code) {
  switch (code) {
    case DISPOSITION_SEND_FILE: return "sendfile";
    case DISPOSITION_SEND_ATTRIBUTES: return "sendattributes";
    case DISPOSITION_SKIP_FILE: return "skipfile";
    case DISPOSITION_SKIP_ERROR: return "skipfile with error";
    case DISPOSITION_DONE_FILE: return "donefile";
    default: return "bad disposition code";
  }
}

const char* disposition_trace_word(int32_t code) {
  return code == DISPOSITION_SKIP_ERROR ? "skipfile_error" : disposition_name(code);
}

namespace {

// Works from the last byte back, taking the low eight bits each time: 0x0102 in 4 bytes becomes 00
// 00 01 02. Bits above the given width are dropped.
void put_be(uint8_t* at, uint64_t value, int32_t bytes) {
  for (int32_t i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t get_be(const uint8_t* at, int32_t bytes) {
  uint64_t value = 0;
  for (int32_t i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

void end_block_set(end_block_info* info, uint64_t start, uint32_t length, uint32_t digest_id,
                   const uint8_t* digest, int32_t digest_length) {
  // Clearing the whole record first provides the zero padding after a short digest, and an
  // all-zero digest field when none is passed.
  memset(info->wire, 0, sizeof info->wire);
  put_be(info->wire, start, 8);
  put_be(info->wire + 8, length, 4);
  put_be(info->wire + 12, digest_id, 4);
  // Bytes 16 to 47 hold the digest, so 32 is the most that fits; a longer one is cut rather than
  // written past the record.
  if (digest_length > END_BLOCK_DIGEST_MAX) digest_length = END_BLOCK_DIGEST_MAX;
  if (digest != nullptr && digest_length > 0) memcpy(info->wire + 16, digest, static_cast<size_t>(digest_length));
}

uint64_t end_block_start(const end_block_info* info) { return get_be(info->wire, 8); }
uint32_t end_block_length(const end_block_info* info) { return static_cast<uint32_t>(get_be(info->wire + 8, 4)); }
uint32_t end_block_digest_id(const end_block_info* info) { return static_cast<uint32_t>(get_be(info->wire + 12, 4)); }
