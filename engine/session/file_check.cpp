/*
 * Decides for one received item whether its content is wanted and from which offset a partial
 * download can go on. session_prefile_check drives the rest: it tests the name, examines the
 * target, asks session_default_file_check and then the hook, and last settles the companion files.
 * For a regular file to be sent, checkpoint_check compares the stored record with the item, and
 * end_block_test digests the end of the work file. Results are left in the manifest item, whose
 * state must be final before any companion is touched. The digest functions at the end read
 * through a file-operations table.
 */
#include "engine/session/file_check.h"

#include <openssl/evp.h>

#include <cmath>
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
#include "engine/session/target_names.h"

namespace {

// Formats into a fixed buffer, so text beyond 4095 characters is cut. The result is handed on
// through "%s" so that a percent sign in a file name is not taken as a format a second time.
void check_log(const file_check_context* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void check_log(const file_check_context* context, const char* format, ...) {
  if (context->log == nullptr || context->log->log.function == nullptr) return;
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  context->log->log.function(context->log->log.user_data, "%s", text);
}

// The format arguments are evaluated only when a reporter is set, so they must not have side
// effects the caller relies on. The do/while form makes the macro one statement, usable in an
// unbraced if.
#define CHECK_REPORT(context, code, level, ...)                                                           \
  do {                                                                                                  \
    if ((context)->log != nullptr && (context)->log->event_reporter.function != nullptr)                 \
      (context)->log->event_reporter.function((context)->log->event_reporter.user_data, (code), (level), \
                                              "", "", __VA_ARGS__);                                    \
  } while (0)

uint32_t type_of(uint16_t mode) { return mode & ITEM_MODE_TYPE; }

void put_le(uint8_t* at, uint64_t value, int32_t bytes) {
  for (int32_t i = 0; i < bytes; ++i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// Walks from the highest byte down, the reverse of put_le: the bytes 0x10, 0x27 read as two bytes
// give 0x2710, which is 10000.
uint64_t get_le(const uint8_t* at, int32_t bytes) {
  uint64_t value = 0;
  for (int32_t i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The bit pattern is moved with memcpy because reading a double through an integer pointer would
// break the aliasing rules.
double get_double(const uint8_t* at) {
  const uint64_t bits = get_le(at, 8);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

void put_double(uint8_t* at, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  put_le(at, bits, 8);
}

const char* last_error_text() { return err_text(err_get_last(ERR_KIND_RUNTIME)); }

// The end-block test of a valid checkpoint at `offset`: the item gets its end_block record, or keeps
// none (the download then restarts at 0).
void end_block_test(const file_check_context* context, manifest_item* item, const char* work_file, double offset) {
  // The block ends at the offset and is shorter near the start of the file: offset 2,500,000 gives
  // start 1,500,000 and length 1,000,000, while offset 300,000 gives start 0 and length 300,000.
  const double start = offset > END_BLOCK_SPAN ? offset - END_BLOCK_SPAN : 0;
  const double length = offset - start;
  check_log(context, "Performing end block test on work file '%s' using offset=%.0f and length=%d\n", work_file,
            offset, static_cast<int32_t>(length));
  uint8_t digest[64];
  const int32_t digest_length = fde_file_digest_through(context->content_ops, work_file, "SHA1", start, length, digest);
  if (digest_length < 0) {
    CHECK_REPORT(context, 30276, 1, "file='%s' err='%s'", work_file, last_error_text());
  } else if (digest_length > END_BLOCK_DIGEST_MAX) {
    // The local buffer takes 64 bytes but the record only END_BLOCK_DIGEST_MAX, so a longer digest
    // is refused before end_block_set sees it.
    CHECK_REPORT(context, 30277, 1, "file='%s' mdlen='%d' mxlen='%d'", work_file, digest_length, END_BLOCK_DIGEST_MAX);
  } else {
    auto* info = static_cast<end_block_info*>(calloc(1, sizeof(end_block_info)));
    if (info == nullptr) {
      CHECK_REPORT(context, 30279, 1, "file='%s'", work_file);
    } else {
      end_block_set(info, static_cast<uint64_t>(start), static_cast<uint32_t>(length), END_BLOCK_DIGEST_SHA1, digest,
                    digest_length);
      // The item owns its record; the old one is released only once its replacement has been
      // filled.
      free(item->end_block);
      item->end_block = info;
    }
  }
  if (item->end_block == nullptr) {
    item->checkpoint_offset = 0;
    check_log(context, "Reset of checkpoint offset for work file '%s' due to failed end block test", work_file);
  }
}

// Step 5 for a regular file that will be sent: keep or drop the companions of an earlier attempt.
void checkpoint_check(const file_check_context* context, manifest_item* item) {
  // Works on the two companions named after the item. The offset starts at 0 and is raised only
  // when the whole record matches, so the early returns below leave a download that begins at the
  // start.
  item_attributes* a = item->attributes;
  char work[PATH_BUFFER_SIZE];
  char checkpoint[PATH_BUFFER_SIZE];
  path_companion_name(a->name, WORK_FILE_PREFIX, work);
  path_companion_name(a->name, CHECKPOINT_FILE_PREFIX, checkpoint);
  item->open_mode = FS_O_BINARY;
  item->checkpoint_offset = 0;
  // The negated comparison also catches a size that is not a number. A file of exactly 1,000,000
  // bytes is still too small; 1,000,001 passes.
  if (a->restartable == 0 || !(a->size > CHECKPOINT_MIN_SIZE)) {
    fs_unlink(work);
    a->restartable = 0;
    return;
  }
  const int32_t fd = fs_open(checkpoint, FS_O_RDONLY | FS_O_BINARY);
  if (fd < 0) return;
  uint8_t record[CHECKPOINT_RECORD_SIZE];
  int32_t got = 0;
  // One read may return fewer bytes than asked, so reading goes on until the record is full, the
  // file ends or a read fails. A short record is not refused for its length alone; the test below
  // decides.
  while (got < CHECKPOINT_RECORD_SIZE) {
    const int32_t n = fs_read(fd, record + got, CHECKPOINT_RECORD_SIZE - got);
    if (n <= 0) break;
    got += n;
  }
  bool valid = false;
  // A NUL must lie within the bytes actually read, or the strcmp below would run past them into
  // uninitialised stack memory.
  if (got > CHECKPOINT_NAME_OFFSET &&
      memchr(record + CHECKPOINT_NAME_OFFSET, 0, static_cast<size_t>(got - CHECKPOINT_NAME_OFFSET)) != nullptr) {
    const char* recorded = reinterpret_cast<const char*>(record + CHECKPOINT_NAME_OFFSET);
    fs_stat_record work_status{};
    // All fields must agree, at the offsets checkpoint_record_encode uses. fs_stat stands last so
    // that the work file is looked up only for a matching record, and work_status is filled
    // whenever valid is true.
    valid = static_cast<uint32_t>(get_le(record, 4)) == a->device && get_le(record + 8, 8) == a->modify_time &&
            get_double(record + 16) == a->size && get_double(record + 24) == a->file_id &&
            static_cast<uint32_t>(get_le(record + 32, 4)) == a->source_stamp && strcmp(recorded, work) == 0 &&
            fs_stat(work, &work_status) == 0;
    if (valid) {
      item->flags |= ITEM_CHECKPOINT_VALID;
      // The offset comes from the work file's present size, as the record holds no offset of its
      // own.
      item->checkpoint_offset = work_status.size;
      check_log(context, "The checkpoint info is valid for file '%s', offset=%.0f\n", a->name, item->checkpoint_offset);
      // An empty work file has no end block to digest, and its offset is already 0.
      if (item->checkpoint_offset > 0) end_block_test(context, item, work, item->checkpoint_offset);
    }
  }
  // Closed before the deletion below, since on Windows an open handle can keep a file from being
  // deleted.
  fs_close(fd);
  if (!valid) {
    fs_unlink(checkpoint);
    fs_unlink(work);
  }
}

}  // namespace

// Writes what checkpoint_check compares, so the two must change together. Clearing first gives
// bytes 4 to 7 and the space behind the name a fixed value. The name field holds 1027 characters
// and a NUL; a longer name is cut and will later fail the comparison with the full one.
void checkpoint_record_encode(const manifest_item* item, const char* work_file, uint8_t* out) {
  const item_attributes* a = item->attributes;
  memset(out, 0, CHECKPOINT_RECORD_SIZE);
  put_le(out, a->device, 4);
  put_le(out + 8, a->modify_time, 8);
  put_double(out + 16, a->size);
  put_double(out + 24, a->file_id);
  put_le(out + 32, a->source_stamp, 4);
  snprintf(reinterpret_cast<char*>(out + CHECKPOINT_NAME_OFFSET), CHECKPOINT_RECORD_SIZE - CHECKPOINT_NAME_OFFSET,
           "%s", work_file);
}

// Decides from type, size and modification time only, never from content. The function changes
// nothing on disk; besides the returned state it sets just the overlay.
uint32_t session_default_file_check(const file_check_context* context, manifest_item* item,
                                    const fs_stat_record* existing) {
  if (context == nullptr || item == nullptr || item->attributes == nullptr) return ITEM_SKIP;
  item->overlay = OVERLAY_PLAIN;
  const item_attributes* a = item->attributes;
  const char* name = a->name != nullptr ? a->name : "";
  switch (type_of(a->mode)) {
    case ITEM_MODE_DIR:
      check_log(context, "Checking to see if directory \"%s\" should be sent", name);
      if (existing == nullptr) {
        check_log(context, "\tYes, the directory does not exist here.\n");
        return ITEM_SEND;
      }
      if (type_of(existing->mode) == ITEM_MODE_DIR) {
        check_log(context, "\tNo, directory already exists on this target\n");
        return ITEM_SKIP;
      }
      // Something other than a directory has the name. The item is still sent, and
      // session_prefile_check marks it OVERLAY_DIR_OVER_FILE.
      return ITEM_SEND;
    case ITEM_MODE_FILE:
      check_log(context, "Checking to see if regular file \"%s\" should be sent", name);
      if (existing == nullptr) {
        check_log(context, "\tYes, the file does not exist on this target\n");
        return ITEM_SEND;
      }
      if (type_of(existing->mode) == ITEM_MODE_FILE) {
        // Both values must be equal for a skip. An older file on the sending side is therefore
        // sent as well, because the test is for difference and not for age.
        if (existing->size == a->size && static_cast<uint64_t>(existing->modification_time) == a->modify_time) {
          check_log(context, "\tNo - timestamps and sizes match\n");
          return ITEM_SKIP;
        }
        check_log(context, "\tYes - timestamps or sizes don't match\n");
        return ITEM_SEND;
      }
      // An existing directory also ends up here; session_prefile_check then sets
      // OVERLAY_FILE_OVER_DIR.
      check_log(context, "\tYes - target is not a regular file or a directory\n");
      return ITEM_SEND;
    // Links, devices, pipes and unknown types are reported at level 0 and skipped whether or not
    // the target exists.
    case ITEM_MODE_LINK: CHECK_REPORT(context, 41119, 0, "file='%s'", name); return ITEM_SKIP;
    case ITEM_MODE_CHAR: CHECK_REPORT(context, 41120, 0, "file='%s'", name); return ITEM_SKIP;
    case ITEM_MODE_BLOCK: CHECK_REPORT(context, 41121, 0, "file='%s'", name); return ITEM_SKIP;
    case ITEM_MODE_FIFO: CHECK_REPORT(context, 41122, 0, "file='%s'", name); return ITEM_SKIP;
    default: CHECK_REPORT(context, 41123, 0, "file='%s'", name); return ITEM_SKIP;
  }
}

// Needs a non-null context, item and attributes, as it reads them before the null test in
// session_default_file_check. The early returns for a bad name, a failed lookup and a null
// transfer bypass the hook and leave the companion files alone.
void session_prefile_check(const file_check_context* context, manifest_item* item) {
  item_attributes* a = item->attributes;
  const char* path = a->name != nullptr ? a->name : "";
  const char* rest = path;
  // Only the colon of a leading drive letter is let through: "C:\a.txt" passes, "C:\a:b" is
  // refused for its second colon.
  if (((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) && rest[1] == ':') rest += 2;
  if (strpbrk(rest, ":*?\"<>|") != nullptr) {
    CHECK_REPORT(context, 41117, 0, "name='%s'", path);
    item->state = ITEM_SKIP_ERROR;
    return;
  }
  fs_stat_record status{};
  bool exists = false;
  if (context->null_transfer == 0) {
    if (fs_lstat(path, &status) == 0) {
      exists = true;
    } else if (err_number(err_get_last(ERR_KIND_RUNTIME)) != ERR_RT_ENOENT) {
      const char* error = last_error_text();
      check_log(context, "Unable to stat file '%s': %s\n", path, error);
      CHECK_REPORT(context, 41118, 0, "file='%s' err='%s'", path, error);
      item->state = ITEM_SKIP_ERROR;
      return;
    }
    if (exists) {
      item->flags |= ITEM_TARGET_EXISTS;
      if (type_of(status.mode) == ITEM_MODE_DIR && (status.attributes & FS_ATTR_READONLY) != 0) {
        // Keeps the other settable attributes; when none is left, FS_ATTR_NORMAL is passed in
        // place of 0.
        const uint32_t without = status.attributes & ~static_cast<uint32_t>(FS_ATTR_READONLY) & FS_ATTR_SETTABLE;
        // The local copy follows only a successful change, so the attributes stored in the item
        // below match the directory.
        if (fs_set_attributes(path, without != 0 ? without : FS_ATTR_NORMAL) == 0)
          status.attributes &= ~static_cast<uint32_t>(FS_ATTR_READONLY);
      }
      // The mask keeps four bits: 0x36 is stored as 0x26.
      item->target_attributes = status.attributes & 0x27;
    }
  }
  const bool regular = type_of(a->mode) == ITEM_MODE_FILE;
  // The target was not looked up in this mode, so the decision rests on the item's type alone:
  // regular files are sent and everything else is skipped.
  if (context->null_transfer != 0) {
    check_log(context, "\tNull transfer specified\n");
    if (regular) {
      check_log(context, "\tYes, null transfer specified\n");
      item->open_mode = FS_O_BINARY;
      item->flags = (item->flags & ~ITEM_TARGET_EXISTS) | ITEM_NULL_TRANSFER;
      item->state = ITEM_SEND;
    } else {
      item->state = ITEM_SKIP;
    }
    return;
  }
  uint32_t state = session_default_file_check(context, item, exists ? &status : nullptr);
  // The hook's answer replaces the engine's, in either direction. It sees the status as adjusted
  // above, or null when there is no target.
  if (context->hook != nullptr) state = context->hook(context->hook_user, item, exists ? &status : nullptr, state);
  item->state = static_cast<uint8_t>(state);
  if (item->state == ITEM_SEND) {
    // Set again after the hook, so an overlay the hook put into a sent item does not last; the
    // type comparison below decides it.
    item->overlay = OVERLAY_PLAIN;
    if (exists && fs_access(path, FS_O_WRONLY) == 1) item->flags |= ITEM_TARGET_IN_USE;
    if (exists && regular && type_of(status.mode) == ITEM_MODE_DIR) {
      item->overlay = OVERLAY_FILE_OVER_DIR;
      check_log(context, "\tYes, but the file will overlay a directory\n");
    } else if (exists && type_of(a->mode) == ITEM_MODE_DIR && type_of(status.mode) != ITEM_MODE_DIR) {
      item->overlay = OVERLAY_DIR_OVER_FILE;
      check_log(context, "\tYes, but the directory will overlay a non-directory file\n");
    }
  } else if (item->state == ITEM_SKIP) {
    // Applies when the sender gave no attributes but the existing directory has some of the masked
    // ones. Only the item is changed here, not the directory.
    if (type_of(a->mode) == ITEM_MODE_DIR && exists && type_of(status.mode) == ITEM_MODE_DIR &&
        a->windows_attributes == 0 && item->target_attributes != 0) {
      a->windows_attributes = 16;
      check_log(context, "\tset extended file attribute to directory\n");
    }
  }
  // The state is tested anew because the hook may have returned something other than send or skip;
  // such an item keeps its companions.
  if (item->state == ITEM_SKIP) {
    char checkpoint[PATH_BUFFER_SIZE];
    fs_unlink(path_companion_name(path, CHECKPOINT_FILE_PREFIX, checkpoint));
  } else if (item->state == ITEM_SEND && regular) {
    checkpoint_check(context, item);
  }
}

int32_t fde_file_digest(const char* path, const char* digest_name, double start, double length, uint8_t* out) {
  return fde_file_digest_through(nullptr, path, digest_name, start, length, out);
}

// Moves to start, then to the end of the range with the digest attached. There is no separate
// read, so the table's seek operation has to feed the bytes it passes into the digest. A caller's
// own table must keep to that.
int32_t fde_file_digest_through(const tecl_file_ops* table, const char* path, const char* digest_name, double start,
                                double length, uint8_t* out) {
  tecl_file_ops layer{};
  // The default table is built only when the caller gives none; layer is declared outside the
  // condition because ops may refer to it until the end.
  if (table == nullptr) session_default_file_ops(&layer, nullptr);
  const tecl_file_ops& ops = table != nullptr ? *table : layer;
  const EVP_MD* md = EVP_get_digestbyname(digest_name);
  EVP_MD_CTX* digest = md != nullptr ? EVP_MD_CTX_new() : nullptr;
  // An unknown digest name and a failed allocation both arrive here with a null context, which
  // EVP_MD_CTX_free accepts.
  if (digest == nullptr || EVP_DigestInit_ex(digest, md, nullptr) != 1) {
    EVP_MD_CTX_free(digest);
    err_set_last(ERR_RT_ENOMEM, ERR_KIND_RUNTIME);
    return -1;
  }
  int32_t result = -1;
  const int32_t fd = ops.open(ops.context, path, FS_O_RDONLY | FS_O_BINARY);
  if (fd >= 0) {
    // Each seek must land exactly where asked, otherwise the result stays -1. With length 0 no
    // digest is attached, and the outcome is the digest of empty input.
    if (ops.seek(ops.context, fd, start, nullptr) == start &&
        ops.seek(ops.context, fd, start + length, length > 0 ? digest : nullptr) == start + length) {
      // All 64 bytes are cleared, so out must have that size even for SHA-1, which fills 20.
      memset(out, 0, 64);
      unsigned int size = 0;
      if (EVP_DigestFinal_ex(digest, out, &size) == 1) result = static_cast<int32_t>(size);
    }
    // Saved before the close, which may set an error of its own, and put back only on failure so
    // that the caller sees the original cause.
    const int32_t error = err_get_last(ERR_KIND_RUNTIME);
    ops.close(ops.context, fd);
    if (result < 0) err_set_last(error, ERR_KIND_RUNTIME);
  }
  EVP_MD_CTX_free(digest);
  return result;
}
