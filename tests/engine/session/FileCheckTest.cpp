// The receiving side's file check: the default decision, invalid names, null transfers, the client's
// hook, overlays, checkpoint validation with the size limit and the SHA-1 end-block ranges.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/path_normalize.h"
#include "engine/session/file_check.h"
#include "engine/session/target_names.h"
#include "tests/support/TempFolder.h"

namespace {

// Collects what the engine reports so that tests can assert on it. The engine holds only a
// function pointer and a user pointer, so both callbacks are static and get their Sink back by
// casting user. Nothing is cleared automatically: codes and lines pile up over each check a test
// runs.
struct Sink {
  std::vector<int32_t> codes;
  std::vector<std::string> lines;
  // Keeps the code alone; the remaining arguments are dropped, so tests cannot tell two events
  // with the same code apart.
  static int report(void* user, int32_t code, int32_t, const char*, const char*, const char*, ...) {
    static_cast<Sink*>(user)->codes.push_back(code);
    return 0;
  }
  // Formats at once, because the variadic arguments are gone after the call returns. Text beyond
  // 4095 characters is cut, and logged() cannot find anything past that point.
  static int log(void* user, const char* format, ...) {
    char text[4096];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    static_cast<Sink*>(user)->lines.emplace_back(text);
    return 0;
  }
  // Searches within one log call at a time, so a part split over two calls is not found.
  bool logged(const std::string& part) const {
    for (const auto& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// Items come from manifest_item_alloc, so they have to go back through manifest_item_free and not
// through delete.
struct ItemDeleter {
  void operator()(manifest_item* item) const { manifest_item_free(item); }
};
using ItemPtr = std::unique_ptr<manifest_item, ItemDeleter>;

// Each test gets a fresh folder, sink and context. The context points at callbacks, which in turn
// points at sink, so a copy of the context made inside a test still reports to the same sink.
class FileCheck : public ::testing::Test {
 protected:
  TempFolder folder;
  Sink sink;
  tecl_callbacks callbacks{};
  file_check_context context{};
  std::string root;

  void SetUp() override {
    callbacks.event_reporter = {&Sink::report, &sink};
    callbacks.log = {&Sink::log, &sink};
    context.log = &callbacks;
    char out[PATH_BUFFER_SIZE];
    path_normalize(folder.path().c_str(), out, 1);
    root = out;
  }

  // Builds on the normalized root with a backslash, the form in which item names are handed to the
  // check; folder.file() gives the path as TempFolder forms it.
  std::string target(const std::string& name) const { return root + "\\" + name; }

  // Makes an item as if it had just arrived from the sender: the state starts at ITEM_SEND and the
  // check may change it. The fixed modify time is what a test must give an existing target to make
  // it match, and the source stamp is one of the values a checkpoint is compared on. Only regular
  // files start out restartable.
  ItemPtr received(const std::string& name, uint16_t type, double size) {
    ItemPtr item(manifest_item_alloc());
    manifest_item_set_text(&item->attributes->name, target(name).c_str());
    item->attributes->mode = static_cast<uint16_t>(type | 0644);
    item->attributes->size = size;
    item->attributes->modify_time = 1600000000;
    item->attributes->source_stamp = 77;
    item->attributes->device = 3;
    item->attributes->file_id = 12;
    item->attributes->restartable = type == ITEM_MODE_FILE ? 1 : 0;
    item->state = ITEM_SEND;
    return item;
  }

  // Leaves a work file of work_size bytes and its checkpoint (cut to checkpoint_size bytes) as an
  // earlier attempt would have.
  void earlier_attempt(const manifest_item* item, const std::string& name, size_t work_size,
                       int32_t checkpoint_size = CHECKPOINT_RECORD_SIZE) {
    std::string content(work_size, '\0');
    // The bytes run 7, 38, 69 and so on, repeating every 256. A digest taken from the wrong start
    // therefore differs unless the error is a multiple of 256; 2000000, for instance, lies 128
    // bytes into a period.
    for (size_t i = 0; i < work_size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    folder.write(std::string(WORK_FILE_PREFIX) + name, content);
    char work[PATH_BUFFER_SIZE];
    path_companion_name(target(name).c_str(), WORK_FILE_PREFIX, work);
    uint8_t record[CHECKPOINT_RECORD_SIZE];
    // The record captures the item's attributes as they are now, together with the work file's
    // full name. A test that wants a mismatch changes the item around this call.
    checkpoint_record_encode(item, work, record);
    // checkpoint_size may shorten the record but must not exceed CHECKPOINT_RECORD_SIZE, or the
    // string would read past the array.
    folder.write(std::string(CHECKPOINT_FILE_PREFIX) + name,
                 std::string(reinterpret_cast<char*>(record), static_cast<size_t>(checkpoint_size)));
  }

  bool exists(const std::string& name) const {
    fs_stat_record status{};
    return fs_stat(target(name).c_str(), &status) == 0;
  }
};

}  // namespace

TEST_F(FileCheck, DefaultDecisionByTypeAndTarget) {
  folder.write("same.txt", "12345");
  // Has to follow the write, which would otherwise leave the current time on the file. With five
  // bytes and this time, same.txt matches the item in both respects, while other.txt has only
  // three bytes.
  ASSERT_EQ(fs_set_times(folder.file("same.txt").c_str(), 1600000000, 1600000000), 0);
  folder.write("other.txt", "123");
  ASSERT_EQ(fs_mkdir(target("dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    uint16_t type;
    uint8_t state;
    int32_t code;  // 0: none
  } cases[] = {
      {"new.txt", ITEM_MODE_FILE, ITEM_SEND, 0},  {"same.txt", ITEM_MODE_FILE, ITEM_SKIP, 0},
      {"other.txt", ITEM_MODE_FILE, ITEM_SEND, 0}, {"dir", ITEM_MODE_DIR, ITEM_SKIP, 0},
      {"newdir", ITEM_MODE_DIR, ITEM_SEND, 0},    {"same.txt", ITEM_MODE_DIR, ITEM_SEND, 0},
      {"l", ITEM_MODE_LINK, ITEM_SKIP, 41119},    {"c", ITEM_MODE_CHAR, ITEM_SKIP, 41120},
      {"b", ITEM_MODE_BLOCK, ITEM_SKIP, 41121},   {"p", ITEM_MODE_FIFO, ITEM_SKIP, 41122},
      {"s", 0xC000, ITEM_SKIP, 41123},
  };
  for (const Case& c : cases) {
    // Codes are cleared so each case is compared with its own events only. The log lines are left
    // to accumulate, since the checks after the loop look for text from several cases.
    sink.codes.clear();
    // The size is 5 for directories too, yet "dir" is expected to be skipped although its time was
    // never set: for a directory over a directory, existing is enough.
    ItemPtr item = received(c.name, c.type, 5);
    session_prefile_check(&context, item.get());
    EXPECT_EQ(item->state, c.state) << c.name << " " << std::hex << c.type;
    if (c.code != 0) {
      EXPECT_EQ(sink.codes, std::vector<int32_t>{c.code}) << c.name;
    } else {
      EXPECT_TRUE(sink.codes.empty()) << c.name;
    }
  }
  EXPECT_TRUE(sink.logged("\tNo - timestamps and sizes match\n"));
  EXPECT_TRUE(sink.logged("\tYes - timestamps or sizes don't match\n"));
  EXPECT_TRUE(sink.logged("\tNo, directory already exists on this target\n"));
  EXPECT_TRUE(sink.logged("\tYes, but the directory will overlay a non-directory file\n"));
}

TEST_F(FileCheck, InvalidNamesNullTransfersHooksAndOverlays) {
  ItemPtr bad = received("a?b.txt", ITEM_MODE_FILE, 5);
  session_prefile_check(&context, bad.get());
  EXPECT_EQ(bad->state, ITEM_SKIP_ERROR);
  EXPECT_EQ(sink.codes, std::vector<int32_t>{41117});

  ASSERT_EQ(fs_mkdir(target("d").c_str(), 0700), 0);
  // A file arriving where a directory stands is still sent; the conflict is only recorded in
  // overlay and in the target-exists flag.
  ItemPtr over = received("d", ITEM_MODE_FILE, 5);
  session_prefile_check(&context, over.get());
  EXPECT_EQ(over->state, ITEM_SEND);
  EXPECT_EQ(over->overlay, OVERLAY_FILE_OVER_DIR);
  EXPECT_NE(over->flags & ITEM_TARGET_EXISTS, 0u);

  // Works on a copy so that null_transfer does not carry over into the hooked context, which is
  // copied from the fixture's own further down.
  file_check_context null_context = context;
  null_context.null_transfer = 1;
  folder.write("x.txt", "there");
  ItemPtr null_item = received("x.txt", ITEM_MODE_FILE, 5);
  session_prefile_check(&null_context, null_item.get());
  EXPECT_EQ(null_item->state, ITEM_SEND);
  // The mask picks out two flags, and equality demands that the first is set and the second clear,
  // even though x.txt is on disk.
  EXPECT_EQ(null_item->flags & (ITEM_NULL_TRANSFER | ITEM_TARGET_EXISTS), ITEM_NULL_TRANSFER);
  ItemPtr null_dir = received("nd", ITEM_MODE_DIR, 0);
  session_prefile_check(&null_context, null_dir.get());
  EXPECT_EQ(null_dir->state, ITEM_SKIP);

  // The hook sees the engine's decision and the target's status, and its answer holds.
  struct Seen {
    uint32_t decision = 0;
    bool had_status = false;
  } seen;
  file_check_context hooked = context;
  hooked.hook_user = &seen;
  // The lambda captures nothing, which lets it convert to a plain function pointer; its results
  // travel through hook_user instead.
  hooked.hook = [](void* user, manifest_item*, const fs_stat_record* existing, uint32_t state) -> uint32_t {
    static_cast<Seen*>(user)->decision = state;
    static_cast<Seen*>(user)->had_status = existing != nullptr;
    return ITEM_SKIP_HOOK;
  };
  // x.txt has the same five bytes in length as the item, so it is the differing modify time that
  // makes the engine decide to send.
  ItemPtr hooked_item = received("x.txt", ITEM_MODE_FILE, 5);
  session_prefile_check(&hooked, hooked_item.get());
  EXPECT_EQ(seen.decision, ITEM_SEND);
  EXPECT_TRUE(seen.had_status);
  EXPECT_EQ(hooked_item->state, ITEM_SKIP_HOOK);
}

// Tests both sides of the limit: at exactly 1000000 bytes the item loses its restartable mark and
// its work file, while at 1000001 the 500 bytes already there become the restart offset.
TEST_F(FileCheck, CheckpointsAreKeptOnlyAboveOneMillionBytes) {
  ItemPtr small = received("small.dat", ITEM_MODE_FILE, 1000000);
  earlier_attempt(small.get(), "small.dat", 500);
  session_prefile_check(&context, small.get());
  EXPECT_EQ(small->state, ITEM_SEND);
  EXPECT_EQ(small->attributes->restartable, 0u);
  EXPECT_EQ(small->flags & ITEM_CHECKPOINT_VALID, 0u);
  EXPECT_EQ(small->checkpoint_offset, 0);
  EXPECT_FALSE(exists("#work_file#small.dat"));

  ItemPtr large = received("large.dat", ITEM_MODE_FILE, 1000001);
  earlier_attempt(large.get(), "large.dat", 500);
  session_prefile_check(&context, large.get());
  EXPECT_NE(large->flags & ITEM_CHECKPOINT_VALID, 0u);
  EXPECT_EQ(large->checkpoint_offset, 500);
  ASSERT_NE(large->end_block, nullptr);
  EXPECT_EQ(end_block_start(large->end_block), 0u);
  // The offset is below one million, so the block covers everything from 0 to 500.
  EXPECT_EQ(end_block_length(large->end_block), 500u);
  EXPECT_EQ(end_block_digest_id(large->end_block), END_BLOCK_DIGEST_SHA1);
  const std::string content = folder.read("#work_file#large.dat");
  uint8_t expected[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(content.data()), 500, expected);
  // The digest sits 16 bytes into the wire form of the end block.
  EXPECT_EQ(0, memcmp(large->end_block->wire + 16, expected, SHA_DIGEST_LENGTH));
  EXPECT_TRUE(exists("#chkpt_file#large.dat"));
  EXPECT_TRUE(sink.logged("The checkpoint info is valid for file '"));
}

// With 3000000 bytes in the work file, the block starts at 3000000 - 1000000 = 2000000. The offset
// follows the work file's length, not the item's size of 5000000.
TEST_F(FileCheck, EndBlockCoversTheLastMillionBytesBeforeTheOffset) {
  ItemPtr item = received("big.dat", ITEM_MODE_FILE, 5000000);
  earlier_attempt(item.get(), "big.dat", 3000000);
  session_prefile_check(&context, item.get());
  EXPECT_EQ(item->checkpoint_offset, 3000000);
  ASSERT_NE(item->end_block, nullptr);
  EXPECT_EQ(end_block_start(item->end_block), 2000000u);
  EXPECT_EQ(end_block_length(item->end_block), 1000000u);
  const std::string content = folder.read("#work_file#big.dat");
  uint8_t expected[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(content.data()) + 2000000, 1000000, expected);
  EXPECT_EQ(0, memcmp(item->end_block->wire + 16, expected, SHA_DIGEST_LENGTH));
}

// Content operations whose reads invert every byte (as a content filter changes them); their
// digesting seek reads forward through them. One file at a time.
struct InvertingOps {
  // How far read() has advanced in the open file. seek() relies on it to know how many bytes still
  // have to pass through the digest.
  double position = 0;

  static int32_t open(void* context, const char* path, int32_t flags, ...) {
    static_cast<InvertingOps*>(context)->position = 0;
    return fs_open(path, flags);
  }
  // Inverts only the bytes actually read; at end of file or on an error the loop does not run and
  // the result is passed on unchanged.
  static int32_t read(void* context, int32_t fd, void* buffer, int32_t length) {
    const int32_t n = fs_read(fd, buffer, length);
    for (int32_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] ^= 0xFF;
    if (n > 0) static_cast<InvertingOps*>(context)->position += n;
    return n;
  }
  // With a digest, moving forward means reading, so the digest takes in the inverted bytes. From
  // 500000 to 1500000, full reads give 30 pieces of 32768 and a last one of 16960. Without a
  // digest it only moves. A read that ends before the offset returns -1.
  static double seek(void* context, int32_t fd, double offset, EVP_MD_CTX* digest) {
    auto* self = static_cast<InvertingOps*>(context);
    uint8_t piece[32768];
    while (digest != nullptr && self->position < offset) {
      const int32_t want = static_cast<int32_t>(std::min<double>(sizeof piece, offset - self->position));
      const int32_t n = read(context, fd, piece, want);
      if (n <= 0) return -1;
      EVP_DigestUpdate(digest, piece, static_cast<size_t>(n));
    }
    self->position = fs_seek(fd, offset, nullptr);
    return self->position;
  }
  // The defaults go in first, since they would overwrite the three replacements. Passing this as
  // the context is what the casts in open, read and seek depend on, so the object must outlive the
  // operations.
  void install(tecl_file_ops* ops) {
    session_default_file_ops(ops, this);
    ops->open = open;
    ops->read = read;
    ops->seek = seek;
  }
};

// With the session's content operations the end block is digested as they read the work file.
TEST_F(FileCheck, EndBlockReadsThroughTheContentOperations) {
  ItemPtr item = received("filtered.dat", ITEM_MODE_FILE, 5000000);
  earlier_attempt(item.get(), "filtered.dat", 1500000);
  InvertingOps inverting;
  tecl_file_ops ops{};
  inverting.install(&ops);
  context.content_ops = &ops;
  session_prefile_check(&context, item.get());
  EXPECT_EQ(item->checkpoint_offset, 1500000);
  ASSERT_NE(item->end_block, nullptr);
  EXPECT_EQ(end_block_start(item->end_block), 500000u);
  std::string content = folder.read("#work_file#filtered.dat");
  // The file on disk is not inverted, so the expected digest is made from an inverted copy,
  // starting at 1500000 - 1000000 = 500000.
  for (char& c : content) c = static_cast<char>(c ^ 0xFF);
  uint8_t expected[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(content.data()) + 500000, 1000000, expected);
  EXPECT_EQ(0, memcmp(item->end_block->wire + 16, expected, SHA_DIGEST_LENGTH));
}

TEST_F(FileCheck, ACheckpointThatDoesNotHoldIsDeletedWithItsWorkFile) {
  struct Case {
    const char* what;
    int32_t checkpoint_size;
    uint32_t stamp_change;
  } cases[] = {{"36 bytes", 36, 0}, {"another source stamp", CHECKPOINT_RECORD_SIZE, 1}};
  for (const Case& c : cases) {
    ItemPtr item = received("f.dat", ITEM_MODE_FILE, 2000000);
    // The stamp is raised only while the checkpoint is written: in the second case the record
    // holds 78, and the item is back at 77 when it is checked. In the first case the change is 0
    // and only the shortened record counts.
    item->attributes->source_stamp += c.stamp_change;
    earlier_attempt(item.get(), "f.dat", 100, c.checkpoint_size);
    item->attributes->source_stamp -= c.stamp_change;
    session_prefile_check(&context, item.get());
    EXPECT_EQ(item->state, ITEM_SEND) << c.what;
    EXPECT_EQ(item->flags & ITEM_CHECKPOINT_VALID, 0u) << c.what;
    EXPECT_EQ(item->checkpoint_offset, 0) << c.what;
    EXPECT_EQ(item->end_block, nullptr) << c.what;
    EXPECT_FALSE(exists("#chkpt_file#f.dat")) << c.what;
    EXPECT_FALSE(exists("#work_file#f.dat")) << c.what;
  }

  // A record naming another file: neither its size nor its content is taken, and it stays.
  folder.write("elsewhere.bin", std::string(300, 'x'));
  ItemPtr redirected = received("r.dat", ITEM_MODE_FILE, 2000000);
  folder.write("#work_file#r.dat", std::string(100, 'y'));
  uint8_t record[CHECKPOINT_RECORD_SIZE];
  // The record is complete and made from the same item, so the file it names is the only thing
  // wrong. The sizes differ, 300 bytes there and 100 in the real work file, so a wrongly accepted
  // offset would show which one was used.
  checkpoint_record_encode(redirected.get(), target("elsewhere.bin").c_str(), record);
  folder.write("#chkpt_file#r.dat", std::string(reinterpret_cast<char*>(record), sizeof record));
  session_prefile_check(&context, redirected.get());
  EXPECT_EQ(redirected->flags & ITEM_CHECKPOINT_VALID, 0u);
  EXPECT_EQ(redirected->checkpoint_offset, 0);
  EXPECT_EQ(redirected->end_block, nullptr);
  EXPECT_FALSE(exists("#chkpt_file#r.dat"));
  EXPECT_FALSE(exists("#work_file#r.dat"));
  EXPECT_TRUE(exists("elsewhere.bin"));

  // A skipped file loses its checkpoint companion.
  folder.write("skip.txt", "12345");
  ASSERT_EQ(fs_set_times(folder.file("skip.txt").c_str(), 1600000000, 1600000000), 0);
  // The content is no valid record, so the removal expected here cannot depend on the checkpoint
  // being readable.
  folder.write("#chkpt_file#skip.txt", "old");
  ItemPtr skipped = received("skip.txt", ITEM_MODE_FILE, 5);
  session_prefile_check(&context, skipped.get());
  EXPECT_EQ(skipped->state, ITEM_SKIP);
  EXPECT_FALSE(exists("#chkpt_file#skip.txt"));
}

// The two numbers are a start and a length, not an end: 2 and 5 over "abcdefghij" give "cdefg".
// Success returns the digest's length; an unknown digest name and a missing file both return -1.
TEST_F(FileCheck, RangeDigests) {
  folder.write("d.bin", "abcdefghij");
  uint8_t out[64];
  char path[PATH_BUFFER_SIZE];
  path_normalize(folder.file("d.bin").c_str(), path, 1);
  ASSERT_EQ(fde_file_digest(path, "SHA1", 2, 5, out), SHA_DIGEST_LENGTH);
  uint8_t expected[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>("cdefg"), 5, expected);
  EXPECT_EQ(0, memcmp(out, expected, SHA_DIGEST_LENGTH));
  EXPECT_EQ(fde_file_digest(path, "no-such-digest", 0, 1, out), -1);
  EXPECT_EQ(fde_file_digest((root + "\\missing").c_str(), "SHA1", 0, 1, out), -1);
}
