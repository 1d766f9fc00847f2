// The checkpoint record of an earlier download, read back from disk by the receiving side's file
// check. The first byte picks whether the item matches the record's header (so that the name part is
// reached), whether the record's name is replaced by the item's own work file and how large that work
// file is; the rest is the record file as found on disk. Checks that a checkpoint is taken only for the
// item's own work file, with that file's size as the offset, and that a refused one leaves neither
// companion behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/fs_stat.h"
#include "engine/platform/path_normalize.h"
#include "engine/session/file_check.h"
#include "engine/session/manifest_item.h"
#include "engine/session/target_names.h"
#include "fuzz/FuzzSupport.h"

namespace {

uint64_t get_le(const std::string& bytes, size_t at, int32_t count) {
  uint64_t value = 0;
  for (int32_t i = count - 1; i >= 0; --i)
    value = (value << 8) | static_cast<uint8_t>(at + i < bytes.size() ? bytes[at + i] : 0);
  return value;
}

double get_double(const std::string& bytes, size_t at) {
  const uint64_t bits = get_le(bytes, at, 8);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

bool exists(const char* path) {
  fs_stat_record status{};
  return fs_stat(path, &status) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4 * CHECKPOINT_RECORD_SIZE) return 0;
  const uint8_t options = data[0];
  std::string record(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const std::string folder = [] {
    char out[PATH_BUFFER_SIZE];
    path_normalize(fuzz::Scratch::get().file("").c_str(), out, 1);
    return std::string(out);
  }();
  const std::string target = folder + "\\big.bin";
  char work[PATH_BUFFER_SIZE];
  char checkpoint[PATH_BUFFER_SIZE];
  path_companion_name(target.c_str(), WORK_FILE_PREFIX, work);
  path_companion_name(target.c_str(), CHECKPOINT_FILE_PREFIX, checkpoint);

  manifest_item* item = manifest_item_alloc();
  if (item == nullptr) return 0;
  manifest_item_set_text(&item->attributes->name, target.c_str());
  item_attributes* a = item->attributes;
  a->mode = static_cast<uint16_t>(ITEM_MODE_FILE | 0644);
  a->restartable = 1;
  a->size = 2000000;
  if ((options & 1) != 0) {
    a->device = static_cast<uint32_t>(get_le(record, 0, 4));
    a->modify_time = get_le(record, 8, 8);
    a->size = get_double(record, 16);
    a->file_id = get_double(record, 24);
    a->source_stamp = static_cast<uint32_t>(get_le(record, 32, 4));
  }
  if ((options & 2) != 0 && record.size() > static_cast<size_t>(CHECKPOINT_NAME_OFFSET)) {
    record.resize(CHECKPOINT_NAME_OFFSET);
    record += work;
    record += '\0';
  }
  const size_t work_size = static_cast<size_t>((options >> 2) & 7) * 1000;
  const bool with_work = (options & 0x20) == 0;
  if (with_work) fuzz::Scratch::get().write("#work_file#big.bin", std::string(work_size, 'w'));
  fuzz::Scratch::get().write("#chkpt_file#big.bin", record);

  file_check_context context{};
  session_prefile_check(&context, item);
  FUZZ_CHECK(item->state == ITEM_SEND);
  if ((item->flags & ITEM_CHECKPOINT_VALID) != 0) {
    const size_t name_at = CHECKPOINT_NAME_OFFSET;
    FUZZ_CHECK(record.size() > name_at && strcmp(record.c_str() + name_at, work) == 0);
    FUZZ_CHECK(with_work);
    FUZZ_CHECK(item->checkpoint_offset == 0 || item->checkpoint_offset == static_cast<double>(work_size));
    FUZZ_CHECK(exists(checkpoint));
  } else if (a->restartable != 0) {
    FUZZ_CHECK(item->checkpoint_offset == 0);
    FUZZ_CHECK(!exists(checkpoint) && !exists(work));
  }
  fs_unlink(work);
  fs_unlink(checkpoint);
  manifest_item_free(item);
  return 0;
}
