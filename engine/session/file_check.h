#pragma once
// The receiving side's check of one received item: is the name usable, what is on the target, does
// the engine (and then the client's hook) want the file, and can an earlier partial download resume.
//
// session_prefile_check sets the item's state (2 send, 1 skip, 4 skip with error, or what the hook
// returns) and its flags, overlay, target attributes, open mode, checkpoint offset and end-block
// record. Companion files: "#work_file#<name>" is the partial download and "#chkpt_file#<name>" its
// checkpoint_record beside the target. A checkpoint is kept only for a restartable item of more than
// 1,000,000 bytes whose checkpoint (more than 36 bytes) records the item's size, modification time,
// source stamp, device and file identity and names the item's own work file, which exists (a record
// naming any other file is refused: offset and digest never come from another file); the resume
// offset is the work file's size, and the last up to 1,000,000 bytes before it are digested with SHA-1
// for the end-block test. A checkpoint that does not hold is deleted with its work file. A failed end-block
// digest does not fail the item: it restarts at offset 0.
//
// Works over a file_check_context that the session fills (its callbacks, file operations, null-transfer
// flag and the client's hook), so that it runs without a session record. The target is examined with
// the file layer (links not followed); the companions are the engine's own files and use the file layer
// directly. Reports: 41117, 41118, 41119-41123 at level 0; 30276, 30277, 30279 at level 1.

#include <cstdint>

#include "engine/platform/fs_stat.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/platform/tecl_file_ops.h"
#include "engine/session/manifest_item.h"

// The client's hook: (user, item, status of the existing target or null, the engine's state) -> state.
using file_check_hook = uint32_t (*)(void* user, manifest_item* item, const fs_stat_record* existing, uint32_t state);

struct file_check_context {
  const tecl_callbacks* log;
  // Optional: the session's content file operations. The end-block test reads the work file through
  // them, so that it digests the content as the sender holds it (through the SDK's content filters);
  // without them it reads the file layer directly.
  const tecl_file_ops* content_ops;
  int32_t null_transfer;  // the destination is the null device: nothing is opened, read or written
  file_check_hook hook;   // optional
  void* hook_user;
};

constexpr double CHECKPOINT_MIN_SIZE = 1000000.0;  // files of at most this size never keep checkpoints
constexpr double END_BLOCK_SPAN = 1000000.0;
constexpr int32_t CHECKPOINT_RECORD_SIZE = 1064;
constexpr int32_t CHECKPOINT_NAME_OFFSET = 36;

// The engine's default decision (the item's overlay becomes 1): 2 send or 1 skip.
uint32_t session_default_file_check(const file_check_context* context, manifest_item* item,
                                    const fs_stat_record* existing);

void session_prefile_check(const file_check_context* context, manifest_item* item);

// The item's checkpoint_record (little-endian) naming work_file, into out (CHECKPOINT_RECORD_SIZE bytes).
void checkpoint_record_encode(const manifest_item* item, const char* work_file, uint8_t* out);

// The digest of length bytes from start of the file at path: its length (out holds up to 64 bytes), or
// -1 with the engine's last error set (12 when the digest is unknown or cannot start).
int32_t fde_file_digest(const char* path, const char* digest_name, double start, double length, uint8_t* out);
// The same through a file-operations table (null: the file layer).
int32_t fde_file_digest_through(const tecl_file_ops* ops, const char* path, const char* digest_name, double start,
                                double length, uint8_t* out);
