#pragma once
// Manifest items: one file or directory of a transfer, as the session lists hold it.
//
// An item is created zero-filled with its attributes (manifest_item_new on the sending side, the
// header decoder on the receiving side) and is owned by whichever list holds it; every text, the blob
// and the end-block record belong to the item and go with manifest_item_free. tecl_file_list_free
// frees a chain linked through `next` (the client frees every list the engine hands out with it).
//
// Items carry no lock: they move between threads only through the session's lists, under the lists
// lock. The functions here are pure apart from allocation and safe on any thread.

#include <cstdint>

#include "engine/platform/fs_stat.h"

// Item flags.
enum : uint32_t {
  ITEM_TARGET_EXISTS = 0x1,
  ITEM_MARKER = 0x40,           // carried in byte 7 of the file header
  ITEM_TARGET_IN_USE = 0x80,
  ITEM_CHECKPOINT_VALID = 0x200,
  ITEM_STREAM_MARK = 0x400,     // the stream layer's; cleared whenever the item is queued again
  ITEM_FINAL = 0x800,
  ITEM_NULL_TRANSFER = 0x1000,
  ITEM_SEND_FROM_ZERO = 0x2000,
  ITEM_PERMISSION_ERROR = 0x4000,
};

// Item states.
enum : uint8_t {
  ITEM_DESCRIBED = 0,
  ITEM_SKIP = 1,
  ITEM_SEND = 2,
  ITEM_SKIP_ERROR_SILENT = 3,   // from the client's hook: skip with error, no response
  ITEM_SKIP_ERROR = 4,
  ITEM_SYNC_INFO = 5,           // name-only header; ignored and freed by the receiver
  ITEM_LEAVE_OUT = 6,           // from the client's hook: no response, not counted
  ITEM_SEND_ATTRIBUTES = 7,
  ITEM_SKIP_HOOK = 8,
  ITEM_TRANSFERRED = 10,
  ITEM_SKIPPED = 11,
  ITEM_SKIPPED_ERROR = 12,
  ITEM_FAILED = 13,
  ITEM_FAILED_ERROR = 14,
  ITEM_LEFT_OUT = 15,
  ITEM_SKIPPED_FINAL = 16,
};

// Overlay: how the item meets the target.
enum : uint8_t {
  OVERLAY_PLAIN = 1,
  OVERLAY_DIR_OVER_FILE = 2,
  OVERLAY_FILE_OVER_DIR = 3,
  OVERLAY_DIR_CREATED = 4,
  OVERLAY_DIR_FAILED = 5,
};

// Disposition codes of a file response.
enum : uint8_t {
  DISPOSITION_SEND_FILE = 14,
  DISPOSITION_SEND_ATTRIBUTES = 15,
  DISPOSITION_SKIP_FILE = 16,
  DISPOSITION_SKIP_ERROR = 17,
  DISPOSITION_DONE_FILE = 18,
};

// Mode type bits (mode & ITEM_MODE_TYPE).
enum : uint16_t {
  ITEM_MODE_TYPE = 0xF000,
  ITEM_MODE_FIFO = 0x1000,
  ITEM_MODE_CHAR = 0x2000,
  ITEM_MODE_DIR = 0x4000,
  ITEM_MODE_BLOCK = 0x6000,
  ITEM_MODE_FILE = 0x8000,
  ITEM_MODE_LINK = 0xA000,
};

constexpr int32_t ITEM_OWNER_SIZE = 384;
constexpr int32_t ITEM_GROUP_SIZE = 388;
constexpr int32_t END_BLOCK_INFO_SIZE = 48;
constexpr int32_t END_BLOCK_DIGEST_MAX = 32;
constexpr uint32_t END_BLOCK_DIGEST_SHA1 = 1;

// The end-block test record, stored in its big-endian wire form: bytes 0-7 start offset, 8-11 block
// length, 12-15 digest identifier, 16-47 the digest, zero-padded.
struct end_block_info {
  uint8_t wire[END_BLOCK_INFO_SIZE];
};

struct item_attributes {
  uint16_t mode;
  char* target_name;        // name on the target; null: `name` is used
  char* link_target;
  uint32_t windows_attributes;
  double size;
  uint64_t access_time;
  uint64_t modify_time;
  uint32_t source_stamp;
  char owner[ITEM_OWNER_SIZE];
  char group[ITEM_GROUP_SIZE];
  char* extra_text_1;
  char* extra_text_2;
  uint8_t* blob;
  int32_t blob_length;
  uint32_t device;
  double file_id;
  uint16_t status_word;
  uint32_t restartable;
  char* name;
};

struct manifest_item {
  manifest_item* next;
  int32_t previous_attempts;
  int32_t retry_count;
  uint32_t sequence;
  uint32_t flags;
  uint8_t overlay;
  uint8_t state;
  double checkpoint_offset;
  uint64_t bytes_transferred;
  uint64_t bytes_skipped;
  uint32_t open_mode;
  uint32_t target_attributes;
  item_attributes* attributes;
  end_block_info* end_block;
};

// A new item in state 0 with its name copied and its attributes filled from stat (sequence, times,
// device, mode, Windows attributes, size); stat may be null. Null when memory runs out (nothing left).
manifest_item* manifest_item_new(const char* name, uint32_t sequence, const fs_stat_record* stat);
// A zero-filled item with zero-filled attributes, or null.
manifest_item* manifest_item_alloc();
void manifest_item_free(manifest_item* item);
// Replaces *slot with a copy of text (null clears it). 0, or -1 when memory runs out (slot unchanged).
int32_t manifest_item_set_text(char** slot, const char* text);
// The name the item has on the target: the target name when set, else the name ("" without either).
const char* manifest_item_target_name(const manifest_item* item);

// The response disposition for an item's state and flags.
uint8_t disposition_for_item(const manifest_item* item);
// "sendfile", "sendattributes", "skipfile", "skipfile with error", "donefile", "bad disposition code".
const char* disposition_name(int32_t code);
// As disposition_name with "skipfile_error" for 17 (the word of the response trace line).
const char* disposition_trace_word(int32_t code);

// End-block record fields.
void end_block_set(end_block_info* info, uint64_t start, uint32_t length, uint32_t digest_id,
                   const uint8_t* digest, int32_t digest_length);
uint64_t end_block_start(const end_block_info* info);
uint32_t end_block_length(const end_block_info* info);
uint32_t end_block_digest_id(const end_block_info* info);
