// One received file on disk: the work file and the 1064-byte checkpoint beside the target, a resume
// location, writes through the file-operations table (a short or failing write is a write error), the
// byte count at the terminator, the times, and the atomic replace of the target by rename.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/session/file_check.h"
#include "engine/session/receive_file.h"
#include "engine/session/target_names.h"
#include "tests/support/TempFolder.h"

namespace {

// Takes received files through their whole life in a real temporary folder: open the work file,
// perhaps set a resume location, write, then finish, which checks the count and renames. The
// fixture lends its handle, work name and checkpoint flag to the engine through one
// receive_file_io, so a test sees the engine's changes in its own members. Disk errors are made by
// swapping entries of the file-operations table. A derived fixture covers the step that prepares
// target folders. Sink keeps the reported codes.
struct Sink {
  std::vector<int32_t> codes;
  static int report(void* user, int32_t code, int32_t, const char*, const char*, const char*, ...) {
    static_cast<Sink*>(user)->codes.push_back(code);
    return 0;
  }
  static int log(void*, const char*, ...) { return 0; }
  bool has(int32_t code) const {
    for (int32_t c : codes)
      if (c == code) return true;
    return false;
  }
};

struct ItemDeleter {
  void operator()(manifest_item* item) const { manifest_item_free(item); }
};
using ItemPtr = std::unique_ptr<manifest_item, ItemDeleter>;

// A file that cannot be opened gives an empty string, just like an empty file. Tests that care
// about the difference also call exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// next line runs.
void spit(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

bool exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

uint64_t le(const std::string& bytes, size_t at, int count) {
  uint64_t value = 0;
  // Goes from the highest byte down: 04 03 02 01 gives 0x01020304. The cast to uint8_t keeps bytes
  // above 0x7F from being sign-extended into the value.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// A table whose write stores at most `limit` bytes per call (a quota running out).
struct ShortWrites {
  static int32_t write(void* context, int32_t fd, const void* buffer, int32_t length) {
    // The table's context pointer carries the limit. It applies per call and is not used up: with
    // 3, a ten-byte write stores 3 bytes and says so.
    const int32_t limit = *static_cast<int32_t*>(context);
    return fs_write(fd, buffer, length < limit ? length : limit);
  }
};

// A table whose open gives a descriptor on the full device: every write fails with "disk full".
int32_t open_full_device(void*, const char*, int32_t, ...) { return fs_open("/dev/full", FS_O_RDWR); }
// Fails without setting errno, so the test using it cannot expect a particular system error text.
int32_t open_nothing(void*, const char*, int32_t, ...) { return -1; }

class ReceiveFile : public ::testing::Test {
 protected:
  TempFolder folder;
  Sink sink;
  tecl_callbacks callbacks{};
  tecl_file_ops ops{};
  // -1 means that no work file is open. The engine sets it through io, and TearDown closes
  // whatever a test leaves open, as after an abort.
  int32_t handle = -1;
  char* work_name = nullptr;
  uint8_t checkpoint_written = 0;
  int32_t pre_files = 0;
  receive_file_io io{};
  char abort_text[RECEIVE_ABORT_TEXT_SIZE] = "";

  void SetUp() override {
    callbacks.event_reporter = {&Sink::report, &sink};
    callbacks.log = {&Sink::log, &sink};
    session_default_file_ops(&ops, nullptr);
    // These are addresses of fixture members, so the engine's writes show up directly in handle,
    // work_name and checkpoint_written. The lambda captures nothing, which lets it serve as a
    // plain function pointer; it counts its calls in pre_files.
    io = {&ops, &callbacks, &handle, &work_name, &checkpoint_written,
          [](void* user, const manifest_item*) { ++*static_cast<int32_t*>(user); }, &pre_files};
  }
  void TearDown() override {
    if (handle >= 0) fs_close(handle);
    free(work_name);
  }

  std::string local(const std::string& name) const { return folder.path() + "/" + name; }
  // The engine path of a file in the folder ('\' separators).
  std::string engine(const std::string& name) const {
    std::string path = local(name);
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }

  // Sets distinct values for the fields that land in the checkpoint, and different access and
  // modify times, so that swapped fields would show up. The name is stored as an engine path.
  ItemPtr item(const std::string& name, double size, bool restartable, uint16_t type = ITEM_MODE_FILE) {
    ItemPtr made(manifest_item_alloc());
    manifest_item_set_text(&made->attributes->name, engine(name).c_str());
    made->state = ITEM_SEND;
    made->sequence = 9;
    made->open_mode = FS_O_BINARY;
    made->attributes->mode = static_cast<uint16_t>(type | 0644);
    made->attributes->size = size;
    made->attributes->restartable = restartable ? 1 : 0;
    made->attributes->device = 0x01020304;
    made->attributes->modify_time = 1700000000;
    made->attributes->access_time = 1600000000;
    made->attributes->file_id = 4242;
    made->attributes->source_stamp = 77;
    return made;
  }

  void write(manifest_item* it, const std::string& bytes) {
    // ASSERT needs a function returning void, and a failure leaves this helper alone; the calling
    // test goes on.
    ASSERT_EQ(receive_write(&io, it, bytes.data(), static_cast<int32_t>(bytes.size()), abort_text, sizeof abort_text), 0)
        << abort_text;
  }
};

TEST_F(ReceiveFile, RestartableFileHasWorkFileAndCheckpointUntilRenamed) {
  // The declared 5000000 bytes never arrive. receive_finish is given the terminator's count and
  // the bytes received, and eleven against eleven is enough.
  ItemPtr it = item("big.bin", 5000000, true);
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  EXPECT_EQ(pre_files, 1);
  EXPECT_GE(handle, 0);
  EXPECT_EQ(std::string(work_name), engine("#work_file#big.bin"));
  EXPECT_EQ(checkpoint_written, 1);
  EXPECT_NE(it->flags & ITEM_CHECKPOINT_VALID, 0u);

  // Read while the transfer is still open, since the checkpoint has to be on disk before the file
  // is complete.
  const std::string record = slurp(local("#chkpt_file#big.bin"));
  ASSERT_EQ(record.size(), 1064u);
  EXPECT_EQ(le(record, 0, 4), 0x01020304u);
  EXPECT_EQ(le(record, 8, 8), 1700000000u);
  double size = 0, id = 0;
  // Size and file id are stored as doubles. memcpy reads them without asking for alignment inside
  // the string.
  memcpy(&size, record.data() + 16, 8);
  memcpy(&id, record.data() + 24, 8);
  EXPECT_EQ(size, 5000000.0);
  EXPECT_EQ(id, 4242.0);
  EXPECT_EQ(le(record, 32, 4), 77u);
  // The work file's name starts at byte 36 and is zero-terminated, so c_str() stops at its end,
  // although the record goes on to 1064 bytes.
  EXPECT_STREQ(record.c_str() + 36, engine("#work_file#big.bin").c_str());

  write(it.get(), "hello ");
  write(it.get(), "world");
  EXPECT_FALSE(exists(local("big.bin"))) << "nothing stands under the final name while in flight";
  ASSERT_EQ(receive_finish(&io, it.get(), "11", 11, abort_text, sizeof abort_text), RECEIVE_FINISHED) << abort_text;
  EXPECT_EQ(handle, -1);
  struct stat status {};
  ASSERT_EQ(::stat(local("big.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1700000000);
  EXPECT_EQ(status.st_atime, 1600000000);
  EXPECT_EQ(slurp(local("big.bin")), "hello world");
  EXPECT_FALSE(exists(local("#work_file#big.bin")));
  // Removing the checkpoint is a call of its own after the finish. It needs just the item, as the
  // checkpoint's path follows from the target name.
  receive_delete_checkpoint(it.get());
  EXPECT_FALSE(exists(local("#chkpt_file#big.bin")));
}

TEST_F(ReceiveFile, SmallFileTruncatesAStaleWorkFileAndWritesNoCheckpoint) {
  // Longer than the new content, so a work file opened without truncation would leave a tail
  // behind "new".
  spit(local("#work_file#small.txt"), "stale content of an earlier attempt");
  ItemPtr it = item("small.txt", 3, false);
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  EXPECT_EQ(checkpoint_written, 0);
  EXPECT_FALSE(exists(local("#chkpt_file#small.txt")));
  write(it.get(), "new");
  ASSERT_EQ(receive_finish(&io, it.get(), "3", 3, abort_text, sizeof abort_text), RECEIVE_FINISHED);
  EXPECT_EQ(slurp(local("small.txt")), "new");
}

TEST_F(ReceiveFile, ZeroLengthFileIsCreatedAndRenamed) {
  ItemPtr it = item("empty", 0, false);
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  // No write happens between open and finish, so the open itself must have created the file that
  // gets renamed.
  ASSERT_EQ(receive_finish(&io, it.get(), "0", 0, abort_text, sizeof abort_text), RECEIVE_FINISHED);
  EXPECT_TRUE(exists(local("empty")));
  EXPECT_EQ(slurp(local("empty")), "");
}

TEST_F(ReceiveFile, ResumeLocationAppendsAndZeroTruncates) {
  spit(local("#work_file#part.bin"), "0123456789");
  ItemPtr it = item("part.bin", 2000000, true);
  // With this flag the open keeps the ten old bytes instead of truncating, which the resume below
  // depends on.
  it->flags |= ITEM_CHECKPOINT_VALID;  // the file check kept the earlier checkpoint
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  EXPECT_EQ(checkpoint_written, 1);
  ASSERT_EQ(receive_set_location(&io, it.get(), "4", abort_text, sizeof abort_text), 0) << abort_text;
  EXPECT_EQ(it->checkpoint_offset, 4.0);
  write(it.get(), "ABCDEF");
  // The count covers this transfer, not the file: six bytes arrived, while the result has 4 + 6 =
  // 10.
  ASSERT_EQ(receive_finish(&io, it.get(), "6", 6, abort_text, sizeof abort_text), RECEIVE_FINISHED);
  EXPECT_EQ(slurp(local("part.bin")), "0123ABCDEF");

  spit(local("#work_file#again.bin"), "0123456789");
  ItemPtr again = item("again.bin", 2000000, true);
  again->flags |= ITEM_CHECKPOINT_VALID;
  ASSERT_EQ(receive_open_work_file(&io, again.get()), RECEIVE_OPENED);
  // Location 0 has to drop the old ten bytes. Without that the file would read "xy23456789" after
  // the two-byte write.
  ASSERT_EQ(receive_set_location(&io, again.get(), "0", abort_text, sizeof abort_text), 0);
  write(again.get(), "xy");
  ASSERT_EQ(receive_finish(&io, again.get(), "2", 2, abort_text, sizeof abort_text), RECEIVE_FINISHED);
  EXPECT_EQ(slurp(local("again.bin")), "xy");
}

TEST_F(ReceiveFile, UnreadableResumeLocationDeletesTheCheckpoint) {
  ItemPtr it = item("loc.bin", 2000000, true);
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  ASSERT_TRUE(exists(local("#chkpt_file#loc.bin")));
  // The digits are followed by a letter, and the whole text must be a number, so 12 is not taken
  // as the location.
  EXPECT_EQ(receive_set_location(&io, it.get(), "12x", abort_text, sizeof abort_text), -1);
  EXPECT_TRUE(sink.has(30149));
  EXPECT_EQ(std::string(abort_text), "Unable to decipher file resume location for file '" + engine("loc.bin") + "'");
  EXPECT_FALSE(exists(local("#chkpt_file#loc.bin")));
}

// Every way a write can store less than the element: each is a write error with the abort text.
TEST_F(ReceiveFile, ShortOrFailingWritesAreWriteErrors) {
  struct Case {
    const char* what;
    void (*install)(tecl_file_ops& ops, int32_t& limit);
    const char* error;
  };
  const Case cases[] = {
      {"short write", [](tecl_file_ops& t, int32_t& limit) { t.context = &limit; t.write = ShortWrites::write; },
       "No space left on device"},
      {"disk full", [](tecl_file_ops& t, int32_t&) { t.open = open_full_device; }, "No space left on device"},
      {"no work file", [](tecl_file_ops& t, int32_t&) { t.open = open_nothing; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the entries replaced by the previous case, including the context pointer to that
    // round's limit.
    session_default_file_ops(&ops, nullptr);
    int32_t limit = 3;
    c.install(ops, limit);
    sink.codes.clear();
    // The distance from the start of the array is the case's index, giving the names w0, w1 and
    // w2. This works because c is a reference into the array, not a copy.
    ItemPtr it = item("w" + std::to_string(&c - cases), 10, false);
    // Holds for the failed open as well: a work file that could not be opened comes to light at
    // the first write.
    ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
    const std::string bytes = "0123456789";
    // With the limit of 3 per call, a loop of retries would store all ten bytes in the end. The -1
    // shows that a short write counts as an error at once.
    EXPECT_EQ(receive_write(&io, it.get(), bytes.data(), 10, abort_text, sizeof abort_text), -1);
    EXPECT_TRUE(sink.has(30113));
    EXPECT_EQ(std::string(abort_text).rfind("Error writing work file '", 0), 0u) << abort_text;
    EXPECT_NE(std::string(abort_text).find(c.error), std::string::npos) << abort_text;
    if (handle >= 0) fs_close(handle);
    handle = -1;
  }
}

TEST_F(ReceiveFile, TerminatorCountsMustMatch) {
  ItemPtr it = item("count.bin", 4, false);
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  write(it.get(), "abcd");
  // A count that is not a number gets its own result and leaves the file open, so the same item
  // can be finished again in the next line.
  EXPECT_EQ(receive_finish(&io, it.get(), "five", 4, abort_text, sizeof abort_text), RECEIVE_BAD_COUNT);
  // The text is the count the terminator announces, the number is what arrived: 4 instead of 5.
  EXPECT_EQ(receive_finish(&io, it.get(), "5", 4, abort_text, sizeof abort_text), RECEIVE_ABORT);
  EXPECT_TRUE(sink.has(30060));
  EXPECT_EQ(std::string(abort_text), "Byte count mismatch for file '" + engine("count.bin") + "', received 4 instead of 5.");
  EXPECT_GE(handle, 0) << "the work file stays open until the abort is acknowledged";
  EXPECT_FALSE(exists(local("count.bin")));
}

TEST_F(ReceiveFile, ExistingTargetIsReplacedOnlyByTheRename) {
  spit(local("keep.txt"), "the user's old file");
  ItemPtr it = item("keep.txt", 3, false);
  it->flags |= ITEM_TARGET_EXISTS;
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  write(it.get(), "new");
  EXPECT_EQ(slurp(local("keep.txt")), "the user's old file");
  ASSERT_EQ(receive_finish(&io, it.get(), "3", 3, abort_text, sizeof abort_text), RECEIVE_FINISHED);
  EXPECT_EQ(slurp(local("keep.txt")), "new");

  // A directory in the target's place is never replaced: the rename fails and the file is aborted.
  ASSERT_EQ(::mkdir(local("folder").c_str(), 0700), 0);
  // Makes the folder non-empty, so that its content can prove afterwards that the failed rename
  // left it alone.
  spit(local("folder/inside"), "kept");
  ItemPtr over = item("folder", 3, false);
  over->flags |= ITEM_TARGET_EXISTS;
  ASSERT_EQ(receive_open_work_file(&io, over.get()), RECEIVE_OPENED);
  write(over.get(), "new");
  // The rename failure has a different result from the count mismatch. Here the test removes the
  // companions itself, and the work file must then be gone.
  EXPECT_EQ(receive_finish(&io, over.get(), "3", 3, abort_text, sizeof abort_text), RECEIVE_ABORT_CLEANUP);
  EXPECT_TRUE(sink.has(30039));
  EXPECT_EQ(std::string(abort_text).rfind("Error renaming work file '", 0), 0u) << abort_text;
  EXPECT_EQ(slurp(local("folder/inside")), "kept");
  receive_delete_companions(over.get());
  EXPECT_FALSE(exists(local("#work_file#folder")));
}

TEST_F(ReceiveFile, DirectoriesAndOtherTypes) {
  ASSERT_EQ(::mkdir(local("dir").c_str(), 0700), 0);
  ItemPtr dir = item("dir", 0, false, ITEM_MODE_DIR);
  ASSERT_EQ(receive_open_work_file(&io, dir.get()), RECEIVE_OPENED);
  // A directory gets no work file and so no handle, yet the finish still runs for it and sets its
  // times.
  EXPECT_EQ(handle, -1);
  ASSERT_EQ(receive_finish(&io, dir.get(), "0", 0, abort_text, sizeof abort_text), RECEIVE_FINISHED);
  struct stat status {};
  ASSERT_EQ(::stat(local("dir").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mtime, 1700000000);

  ItemPtr link = item("link", 0, false, ITEM_MODE_LINK);
  EXPECT_EQ(receive_open_work_file(&io, link.get()), RECEIVE_NOT_RECEIVABLE);
  EXPECT_TRUE(sink.has(30193));

  ItemPtr skipped = item("skipped", 1, false);
  skipped->state = ITEM_SKIP;
  // An item that is not to be sent still returns RECEIVE_OPENED. Just the reported code and the
  // absence of a work file tell the case apart.
  EXPECT_EQ(receive_open_work_file(&io, skipped.get()), RECEIVE_OPENED);
  EXPECT_TRUE(sink.has(41131));
  EXPECT_EQ(handle, -1);
  EXPECT_FALSE(exists(local("#work_file#skipped")));
}

TEST_F(ReceiveFile, NullTransferTouchesNoFile) {
  ItemPtr it = item("nothing", 5, false);
  it->flags |= ITEM_NULL_TRANSFER;
  ASSERT_EQ(receive_open_work_file(&io, it.get()), RECEIVE_OPENED);
  // The name is the target's own, without the work file prefix, and writes and finish succeed
  // although nothing reaches the disk.
  EXPECT_EQ(std::string(work_name), engine("nothing"));
  write(it.get(), "12345");
  EXPECT_EQ(receive_finish(&io, it.get(), "5", 5, abort_text, sizeof abort_text), RECEIVE_FINISHED);
  EXPECT_FALSE(exists(local("nothing")));
}

}  // namespace

namespace {

class ReceiveTarget : public ReceiveFile {
 protected:
  session_naming naming{};
  void SetUp() override {
    // Must run first: it fills the callbacks table that naming.log points to.
    ReceiveFile::SetUp();
    naming.log = &callbacks;
  }
};

TEST_F(ReceiveTarget, DirectoriesAreMadeWithTheirParents) {
  // None of the three levels exists yet, so one call has to create a and b on the way to c.
  ItemPtr dir = item("a\\b\\c", 0, false, ITEM_MODE_DIR);
  receive_prepare_target(&naming, dir.get(), 0);
  EXPECT_EQ(dir->overlay, OVERLAY_DIR_CREATED);
  EXPECT_EQ(dir->state, ITEM_SEND);
  struct stat status {};
  ASSERT_EQ(::stat(local("a/b/c").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));

  ItemPtr again = item("a", 0, false, ITEM_MODE_DIR);
  again->flags |= ITEM_TARGET_EXISTS;
  receive_prepare_target(&naming, again.get(), 0);
  // The directory is already there from the call above, so nothing is created and the overlay
  // stays plain.
  EXPECT_EQ(again->overlay, OVERLAY_PLAIN);

  ItemPtr file = item("x\\y\\f.txt", 1, false);
  receive_prepare_target(&naming, file.get(), 0);
  EXPECT_EQ(file->state, ITEM_SEND);
  // For a file the parents are made, while the file itself is left to the later open.
  EXPECT_TRUE(exists(local("x/y")));
}

// A received directory that meets a file fails; the file is the user's and stays.
TEST_F(ReceiveTarget, DirectoryMeetingAFileFailsTheItem) {
  spit(local("report"), "the user's file");
  ItemPtr dir = item("report", 0, false, ITEM_MODE_DIR);
  dir->flags |= ITEM_TARGET_EXISTS;
  // Set by hand to the state in which the item would meet a file under its own name.
  dir->overlay = OVERLAY_DIR_OVER_FILE;
  receive_prepare_target(&naming, dir.get(), 0);
  EXPECT_EQ(dir->state, ITEM_SKIP_ERROR);
  EXPECT_EQ(dir->overlay, OVERLAY_DIR_FAILED);
  EXPECT_TRUE(sink.has(30199));
  EXPECT_EQ(slurp(local("report")), "the user's file");

  // A file in the way of a parent folder fails a file and a directory below it alike.
  for (uint16_t type : {ITEM_MODE_FILE, ITEM_MODE_DIR}) {
    // A path below report needs report to be a directory, which the file prevents, so both types
    // must end in the error state.
    ItemPtr below = item("report\\inner", 0, false, type);
    receive_prepare_target(&naming, below.get(), 0);
    EXPECT_EQ(below->state, ITEM_SKIP_ERROR);
  }
  EXPECT_EQ(slurp(local("report")), "the user's file");
}

}  // namespace
