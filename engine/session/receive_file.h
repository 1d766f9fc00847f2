#pragma once
// One received file on disk: the work file that takes the content, the checkpoint file that lets an
// interrupted download resume, and the step that gives the work file its times and its final name.
//
// Companions sit beside the target (path_companion_name): "#work_file#<name>" holds the content as it
// arrives; "#chkpt_file#<name>" holds the checkpoint_record (1064 bytes, file_check.h) of a restartable
// item, written once when the file opens. A later attempt keeps the checkpoint when it still describes
// the source and resumes at the work file's size (session_prefile_check).
//
// Guarantees:
// - Nothing partial ever stands under the target's name: the content goes only into the work file, and
//   the finished work file replaces the target in one atomic rename (fs_rename). The target stays whole
//   until then, and stays as it was when the rename fails.
// - A write that stores fewer bytes than it was given (disk full, quota) is a write error like a failed
//   one (30113, runtime error 28 when the file operation left none): the file is aborted, never
//   completed short.
// - The content goes through the session's tecl_file_ops table (the SDK's filters); the companions,
//   times and renames are the engine's own and use the file layer directly.
//
// The functions work on the receiving fields of a stream, borrowed through a receive_file_io record, so
// they run without a session. They report (catalog codes through the callbacks' event reporter) and log
// themselves; where the peer must be told, they return an outcome and the text of the "abort" to send.
// No lock: the caller (the element thread, under the session data lock) serialises them.

#include <cstddef>
#include <cstdint>

#include "engine/platform/tecl_callbacks.h"
#include "engine/platform/tecl_file_ops.h"
#include "engine/session/manifest_item.h"

struct session_naming;

constexpr int32_t RECEIVE_WORK_NAME_SIZE = 1024;
constexpr int32_t RECEIVE_NAME_MAX = 1005;  // a longer name leaves no room for the work-file marker
constexpr size_t RECEIVE_ABORT_TEXT_SIZE = 3200;

// The receiving fields of one stream, borrowed.
struct receive_file_io {
  const tecl_file_ops* ops;          // the content's file operations
  const tecl_callbacks* callbacks;   // reports and trace lines; functions may be null
  int32_t* handle;                   // the work file's descriptor, -1 none
  char** work_name;                  // RECEIVE_WORK_NAME_SIZE bytes, allocated by receive_open_work_file
  uint8_t* checkpoint_written;       // the current item's checkpoint file exists
  // Called once the item will be received into a file (the "pre-file" notification); optional.
  void (*pre_file)(void* user, const manifest_item* item);
  void* pre_file_user;
};

// Results of receive_open_work_file.
enum : int32_t {
  RECEIVE_OPENED = 0,       // receive (also when no file could be opened: the first write then fails)
  RECEIVE_NOT_RECEIVABLE = 2,  // the item's type cannot be received (30193): abort
};

// Prepares the item's content: nothing for a directory; for a regular file in state 2 the work file
// (opened read-write, created with permission 0600, not truncated) and, for a restartable item without
// a valid checkpoint, the checkpoint file; a non-restartable work file is truncated to 0. Reports
// 30193, 41131, 41130, 30191, 30202.
int32_t receive_open_work_file(const receive_file_io* io, manifest_item* item);

// "set location": the resume offset (decimal text) becomes the item's checkpoint offset; 0 truncates
// the work file, any offset positions it. 0, or -1 with the checkpoint file deleted, 30149 or 30150
// reported and the abort text in abort_text.
int32_t receive_set_location(const receive_file_io* io, manifest_item* item, const char* text, char* abort_text,
                             size_t abort_size);

// "data": writes the payload to the work file (nothing for a null transfer). 0, or -1 (no work file, a
// failed or short write: 30113 reported, abort text set); the caller counts only what succeeded.
int32_t receive_write(const receive_file_io* io, const manifest_item* item, const void* data, int32_t length,
                      char* abort_text, size_t abort_size);

// Results of receive_finish.
enum : int32_t {
  RECEIVE_FINISHED = 0,         // the target is in place: "file complete", clean-up as completed
  RECEIVE_ABORT = 1,            // send the abort; the stream waits for its acknowledgement
  RECEIVE_ABORT_CLEANUP = 2,    // send the abort and clean the file up as failed now
  RECEIVE_BAD_COUNT = 3,        // the terminator's count is not a number (protocol error)
};

// "data terminator" with the peer's count text after `written` bytes of this attempt: checks the count
// (30060), closes the work file (30086), sets its times (41136 at level 1, not fatal) and renames it
// over the target (30039). A directory has nothing to close or rename: its times are set and it is
// finished. A null-transfer item is finished without touching the disk.
int32_t receive_finish(const receive_file_io* io, manifest_item* item, const char* count_text, int64_t written,
                       char* abort_text, size_t abort_size);

// The target's place for an item the file check left in state 2 (send), before it is answered: a
// directory is created (mode 0700) with its missing parents: overlay 4 and target attributes 0x41C0,
// or, when that fails (30199), overlay 5 and state 4, so that the item fails instead of being
// answered "sendfile". A directory that meets an existing non-directory (overlay 2) fails the same
// way and the file stays (30199, "File exists"); a directory that exists already gets overlay 1. A
// regular file gets its missing parent folders; a parent that cannot be made fails the item (state 4).
// Nothing is done on a null destination.
void receive_prepare_target(const session_naming* naming, manifest_item* item, int32_t null_destination);

// Deletes the item's checkpoint file (after completion, or a resume location that failed).
void receive_delete_checkpoint(const manifest_item* item);
// Deletes the item's checkpoint file and its work file (a skipped or purged file).
void receive_delete_companions(const manifest_item* item);
