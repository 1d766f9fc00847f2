/*
 * Takes an incoming item from target preparation to the finished file. receive_prepare_target
 * makes directories and may change the item's state, which receive_open_work_file then reads;
 * receive_set_location positions the work file, receive_write appends data, and receive_finish
 * checks the count, closes and renames. The steps share the handle and work name reached through
 * receive_file_io, where a handle of -1 means no open file. Items flagged ITEM_NULL_TRANSFER go
 * through the same calls without a work file being opened, written or renamed.
 */
#include "engine/session/receive_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/str_number.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/session/file_check.h"
#include "engine/session/target_names.h"

namespace {

void receive_log(const receive_file_io* io, const char* format, ...) __attribute__((format(printf, 2, 3)));
void receive_log(const receive_file_io* io, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  tecl_vlog(io->callbacks, format, arguments);
  va_end(arguments);
}

// Does nothing without a reporter. The do/while wrapper makes it one statement, so it can stand
// under an if without braces, and a format string must follow the level.
#define RECEIVE_REPORT(io, code, level, ...)                                                                     \
  do {                                                                                                         \
    if ((io)->callbacks != nullptr && (io)->callbacks->event_reporter.function != nullptr)                      \
      (io)->callbacks->event_reporter.function((io)->callbacks->event_reporter.user_data, (code), (level), "", \
                                               "", __VA_ARGS__);                                              \
  } while (0)

const char* item_name(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

const char* last_error_text() { return err_text(err_get_last(ERR_KIND_RUNTIME)); }

// Messages use the work file's name when there is one and fall back to the item's own name.
const char* work_name_of(const receive_file_io* io, const manifest_item* item) {
  return *io->work_name != nullptr ? *io->work_name : item_name(item);
}

// A payload read up to its length: the text before the first NUL (elements carry theirs).
bool parse_double(const char* text, double* out) { return text != nullptr && str_to_double_exp(text, 0, out) == 0; }

// The checkpoint file of a restartable item: created, the record written whole, closed. On any
// failure the file is gone again and the item has no valid checkpoint.
void write_checkpoint(const receive_file_io* io, manifest_item* item) {
  char checkpoint[PATH_BUFFER_SIZE];
  path_companion_name(item_name(item), CHECKPOINT_FILE_PREFIX, checkpoint);
  const int32_t fd = fs_open(checkpoint, FS_O_BINARY | FS_O_RDWR | FS_O_CREAT | FS_O_TRUNC, 0600);
  if (fd < 0) return;
  uint8_t record[CHECKPOINT_RECORD_SIZE];
  // The record includes the work file's name, so *io->work_name must be filled in before this
  // function is called.
  checkpoint_record_encode(item, *io->work_name, record);
  const bool written = fs_write(fd, record, CHECKPOINT_RECORD_SIZE) == CHECKPOINT_RECORD_SIZE;
  // The close is tested first so that it runs even after a short write. A failed close counts as a
  // failed write, because the record may not have been stored.
  if (fs_close(fd) != 0 || !written) {
    fs_unlink(checkpoint);
    item->flags &= ~static_cast<uint32_t>(ITEM_CHECKPOINT_VALID);
    return;
  }
  item->flags |= ITEM_CHECKPOINT_VALID;
}

}  // namespace

// RECEIVE_OPENED does not promise an open file: it is also returned for directories, items not
// being sent and failed opens. Only an item that is neither file nor directory gets
// RECEIVE_NOT_RECEIVABLE.
int32_t receive_open_work_file(const receive_file_io* io, manifest_item* item) {
  const item_attributes* a = item->attributes;
  const char* name = item_name(item);
  const uint16_t type = a != nullptr ? (a->mode & ITEM_MODE_TYPE) : 0;
  if (type == ITEM_MODE_DIR) return RECEIVE_OPENED;
  if (type != ITEM_MODE_FILE) {
    RECEIVE_REPORT(io, 30193, 0, "name='%s'", name);
    free(*io->work_name);
    *io->work_name = nullptr;
    return RECEIVE_NOT_RECEIVABLE;
  }
  // An item that is not to be sent gets no work file; with ITEM_SKIP, for instance, the report
  // says disp='skipfile'.
  if (item->state != ITEM_SEND) {
    RECEIVE_REPORT(io, 41131, 0, "name='%s' disp='%s'", name, disposition_name(disposition_for_item(item)));
    return RECEIVE_OPENED;
  }
  if (strlen(name) > static_cast<size_t>(RECEIVE_NAME_MAX)) {
    RECEIVE_REPORT(io, 41130, 0, "name='%s'", name);
    return RECEIVE_OPENED;
  }
  // The buffer is allocated once and then reused for later items until an item that cannot be
  // received frees it.
  if (*io->work_name == nullptr) *io->work_name = static_cast<char*>(calloc(1, RECEIVE_WORK_NAME_SIZE));
  if (*io->work_name == nullptr) {
    RECEIVE_REPORT(io, 30191, 0, "name='%s'", name);
    return RECEIVE_OPENED;
  }
  const char* mode_word = item->open_mode == FS_O_BINARY ? "binary+rdwr+creat" : "text+rdwr+creat";
  if (io->pre_file != nullptr) io->pre_file(io->pre_file_user, item);
  if ((item->flags & ITEM_NULL_TRANSFER) != 0) {
    receive_log(io, "Faking the opening file '%s' in %s mode\n", name, mode_word);
    snprintf(*io->work_name, RECEIVE_WORK_NAME_SIZE, "%s", name);
    return RECEIVE_OPENED;
  }
  path_companion_name(name, WORK_FILE_PREFIX, *io->work_name);
  receive_log(io, "Opening file '%s' in %s mode\n", *io->work_name, mode_word);
  // FS_O_TRUNC is left out on purpose of resuming: data from an earlier attempt has to survive the
  // open. Emptying the file is decided later, below for items that cannot restart and in
  // receive_set_location for offset 0.
  const int32_t flags = static_cast<int32_t>(item->open_mode) | FS_O_RDWR | FS_O_CREAT | FS_O_NOINHERIT | FS_O_SEQUENTIAL;
  *io->handle = io->ops->open(io->ops->context, *io->work_name, flags, 0600);
  // The failure is not returned. The handle of -1 makes the next receive_set_location or
  // receive_write fail and supply the abort text.
  if (*io->handle < 0) {
    *io->handle = -1;
    RECEIVE_REPORT(io, 30202, 0, "name='%s' err='%s'", name, last_error_text());
    return RECEIVE_OPENED;
  }
  if (a->restartable != 0) {
    // A checkpoint that is already valid is kept. If a new one cannot be written, the file stays
    // open but checkpoint_written is not set.
    if ((item->flags & ITEM_CHECKPOINT_VALID) == 0) {
      write_checkpoint(io, item);
      if ((item->flags & ITEM_CHECKPOINT_VALID) == 0) return RECEIVE_OPENED;
    }
    *io->checkpoint_written = 1;
  } else {
    // Without restart nothing of an older work file may remain, since a shorter new file would
    // keep the old tail.
    io->ops->truncate(io->ops->context, *io->handle, 0);
  }
  return RECEIVE_OPENED;
}

int32_t receive_set_location(const receive_file_io* io, manifest_item* item, const char* text, char* abort_text,
                             size_t abort_size) {
  const char* name = item_name(item);
  double offset = 0;
  if (!parse_double(text, &offset) || offset < 0) {
    // An offset that is unreadable or negative makes the resume unusable, so the checkpoint goes
    // as well.
    receive_delete_checkpoint(item);
    RECEIVE_REPORT(io, 30149, 0, "name='%s'", name);
    snprintf(abort_text, abort_size, "Unable to decipher file resume location for file '%s'", name);
    return -1;
  }
  // Stored before the null-transfer test, so faked items carry their offset too.
  item->checkpoint_offset = offset;
  if ((item->flags & ITEM_NULL_TRANSFER) != 0) return 0;
  // Offset 0 means starting over. If the old work file had 500 bytes and the new file has 200, the
  // last 300 would otherwise stay behind.
  if (offset == 0 && *io->handle >= 0) io->ops->truncate(io->ops->context, *io->handle, 0);
  // A missing handle yields -1.0, which no accepted offset equals, so one comparison covers both a
  // missing file and a failed seek.
  const double reached = *io->handle >= 0 ? io->ops->seek(io->ops->context, *io->handle, offset, nullptr) : -1.0;
  if (reached != offset) {
    if (*io->handle < 0) err_set_last(ERR_RT_EBADF, ERR_KIND_RUNTIME);
    // Taken before the checkpoint is deleted, because that file operation may replace the last
    // error.
    const char* error = last_error_text();
    receive_delete_checkpoint(item);
    RECEIVE_REPORT(io, 30150, 0, "name='%s' err='%s'", name, error);
    snprintf(abort_text, abort_size, "Unable to set the resume location for file '%s': %s", work_name_of(io, item),
             error);
    return -1;
  }
  return 0;
}

int32_t receive_write(const receive_file_io* io, const manifest_item* item, const void* data, int32_t length,
                      char* abort_text, size_t abort_size) {
  if ((item->flags & ITEM_NULL_TRANSFER) != 0) return 0;
  int32_t written = -1;
  if (*io->handle >= 0) {
    // Cleared so that a zero after a short write shows that the write itself set no error. With
    // 1000 of 4096 bytes written and no error, the code below reports ENOSPC.
    err_set_last(0, ERR_KIND_RUNTIME);
    written = io->ops->write(io->ops->context, *io->handle, data, length);
  } else {
    err_set_last(ERR_RT_EBADF, ERR_KIND_RUNTIME);
  }
  if (written == length) return 0;
  // A short write stored only part of the element: the disk or the quota is full.
  if (written >= 0 && err_number(err_get_last(ERR_KIND_RUNTIME)) == 0) err_set_last(ERR_RT_ENOSPC, ERR_KIND_RUNTIME);
  const char* error = last_error_text();
  const char* work = work_name_of(io, item);
  RECEIVE_REPORT(io, 30113, 0, "name='%s' err='%s'", work, error);
  snprintf(abort_text, abort_size, "Error writing work file '%s': %s", work, error);
  return -1;
}

int32_t receive_finish(const receive_file_io* io, manifest_item* item, const char* count_text, int64_t written,
                       char* abort_text, size_t abort_size) {
  int64_t count = 0;
  // An unreadable count has its own result, and abort_text is left untouched in that case.
  if (count_text == nullptr || str_to_int64(count_text, &count) != 0) return RECEIVE_BAD_COUNT;
  const char* name = item_name(item);
  // Compared before anything is closed or renamed, so a file with the wrong number of bytes never
  // replaces the target.
  if (count != written) {
    RECEIVE_REPORT(io, 30060, 0, "name='%s'", name);
    snprintf(abort_text, abort_size, "Byte count mismatch for file '%s', received %lld instead of %lld.", name,
             static_cast<long long>(written), static_cast<long long>(count));
    return RECEIVE_ABORT;
  }
  if ((item->flags & ITEM_NULL_TRANSFER) != 0) {
    receive_log(io, "Faking the closing file '%s'\n", work_name_of(io, item));
    return RECEIVE_FINISHED;
  }
  const item_attributes* a = item->attributes;
  const bool directory = a != nullptr && (a->mode & ITEM_MODE_TYPE) == ITEM_MODE_DIR;
  if (directory) {
    // Failing to set the times is only reported, at level 1; the directory still counts as
    // finished. The same holds for files below.
    if (a != nullptr && fs_set_times(name, static_cast<int64_t>(a->access_time), static_cast<int64_t>(a->modify_time)) != 0)
      RECEIVE_REPORT(io, 41136, 1, "name='%s' err='%s'", name, last_error_text());
    return RECEIVE_FINISHED;
  }
  const char* work = work_name_of(io, item);
  receive_log(io, "Closing file '%s'\n", work);
  if (*io->handle < 0) err_set_last(ERR_RT_EBADF, ERR_KIND_RUNTIME);
  if (*io->handle < 0 || io->ops->close(io->ops->context, *io->handle) != 0) {
    const char* error = last_error_text();
    *io->handle = -1;
    RECEIVE_REPORT(io, 30086, 0, "name='%s' err='%s'", name, error);
    snprintf(abort_text, abort_size, "Error closing file '%s': %s", name, error);
    return RECEIVE_ABORT_CLEANUP;
  }
  *io->handle = -1;
  // The times are set after the close, when no more data can change them, and before the rename,
  // so the target appears with them already in place.
  if (a != nullptr && fs_set_times(work, static_cast<int64_t>(a->access_time), static_cast<int64_t>(a->modify_time)) != 0)
    RECEIVE_REPORT(io, 41136, 1, "name='%s' err='%s'", name, last_error_text());
  // The rename replaces an existing target atomically: it is never deleted first.
  receive_log(io, "Renaming work file '%s' to '%s'\n", work, name);
  if (fs_rename(work, name) != 0) {
    const char* error = last_error_text();
    RECEIVE_REPORT(io, 30039, 0, "work='%s' name='%s' err='%s'", work, name, error);
    snprintf(abort_text, abort_size, "Error renaming work file '%s' to '%s': %s", work, name, error);
    return RECEIVE_ABORT_CLEANUP;
  }
  return RECEIVE_FINISHED;
}

// Has no return value: failure shows in the item's state, where ITEM_SKIP_ERROR makes
// disposition_for_item answer 17 and keeps receive_open_work_file from opening a file.
void receive_prepare_target(const session_naming* naming, manifest_item* item, int32_t null_destination) {
  item_attributes* a = item->attributes;
  if (null_destination != 0 || item->state != ITEM_SEND || a == nullptr || a->name == nullptr) return;
  const uint16_t type = a->mode & ITEM_MODE_TYPE;
  if (type == ITEM_MODE_FILE) {
    if (session_make_parent_dirs(naming, a->name) == 0) item->state = ITEM_SKIP_ERROR;
    return;
  }
  if (type != ITEM_MODE_DIR) return;
  // "dir\." names the directory itself.
  const size_t length = strlen(a->name);
  // Trims only when the final backslash is also the first: "dir\." has it at index 3 of length 5
  // and becomes "dir", while "a\b\." stays as it is.
  if (length >= 2 && strcmp(a->name + length - 2, "\\.") == 0 && strchr(a->name, '\\') == a->name + length - 2)
    a->name[length - 2] = '\0';
  // Reports the error and marks the item in one step. The error is passed in because one caller
  // builds EEXIST itself, with no failed system call behind it.
  const auto fail = [&](int32_t error) {
    if (naming != nullptr && naming->log != nullptr && naming->log->event_reporter.function != nullptr)
      naming->log->event_reporter.function(naming->log->event_reporter.user_data, 30199, 0, "", "",
                                           "name='%s' err='%s'", a->name, err_text(error));
    item->overlay = OVERLAY_DIR_FAILED;
    item->state = ITEM_SKIP_ERROR;
  };
  if ((item->flags & ITEM_TARGET_EXISTS) != 0) {
    // A directory never replaces what is there: the user's file stays and the directory fails.
    if (item->overlay == OVERLAY_DIR_OVER_FILE)
      fail(err_make_code(ERR_RT_EEXIST, ERR_KIND_RUNTIME));
    else
      item->overlay = OVERLAY_PLAIN;
    return;
  }
  // A result of 0 means the parent directories could not be made; the item is marked as failed
  // without a report from this function.
  if (session_make_parent_dirs(naming, a->name) == 0) {
    item->overlay = OVERLAY_DIR_FAILED;
    item->state = ITEM_SKIP_ERROR;
    return;
  }
  if (fs_mkdir(a->name, 0700) != 0) {
    fail(err_get_last(ERR_KIND_RUNTIME));
    return;
  }
  // 0x41C0 is ITEM_MODE_DIR (0x4000) plus 0700 octal (0x1C0), matching the mode just given to
  // fs_mkdir.
  item->target_attributes = 0x41C0;
  item->overlay = OVERLAY_DIR_CREATED;
}

// The path is derived from the item's name, so no open transfer is needed. The unlink result is
// ignored, which makes a missing checkpoint harmless.
void receive_delete_checkpoint(const manifest_item* item) {
  char checkpoint[PATH_BUFFER_SIZE];
  fs_unlink(path_companion_name(item_name(item), CHECKPOINT_FILE_PREFIX, checkpoint));
}

void receive_delete_companions(const manifest_item* item) {
  char work[PATH_BUFFER_SIZE];
  receive_delete_checkpoint(item);
  // The work file's path is rebuilt from the item's name with the same prefix as in
  // receive_open_work_file, so both must keep using the same rule.
  fs_unlink(path_companion_name(item_name(item), WORK_FILE_PREFIX, work));
}
