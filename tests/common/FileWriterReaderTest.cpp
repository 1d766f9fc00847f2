/*
 * Runs FileWriter and FileReader on real files in a TempFolder that each test makes for itself.
 * What the writer stored is read back through temp.read or FileReader. Log lines are checked
 * through a LineCapture, which is created before the calls it has to observe and cleared between
 * steps. The bool handed to read and write decides whether a failure such as a missing file or
 * folder is logged; the return value reports it either way.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/FileReader.h"
#include "common/FileWriter.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

TEST(FileWriter, WritesBytesUnchangedAndReadsBack) {
  TempFolder temp;
  FileWriter writer("one\ntwo\n", fileops::FilePath(temp.file("f.txt")));
  ASSERT_TRUE(writer.write(true));
  EXPECT_EQ(temp.read("f.txt"), "one\ntwo\n");
  // The old value shows that read replaces the text instead of appending to it.
  std::string text = "stale";
  ASSERT_TRUE(FileReader(temp.file("f.txt")).read(text, true));
  EXPECT_EQ(text, "one\ntwo\n");

  // Empty content is still a write: the eight bytes from before must be gone, so the file has to
  // be truncated.
  ASSERT_TRUE(FileWriter("", fileops::FilePath(temp.file("f.txt"))).write(true));
  EXPECT_EQ(temp.read("f.txt"), "");
}

TEST(FileReader, TextModeRules) {
  TempFolder temp;
  struct Case {
    std::string content, expected;
  };
  // Only the pair CR LF becomes LF; a lone CR stays. Byte 0x1A or 0xFF ends the text, and the read
  // still succeeds. The literals are split before "cd" because a hex escape would otherwise take c
  // and d as further digits.
  for (const Case& c : {Case{"a\r\nb\r\n", "a\nb\n"}, Case{"a\rb", "a\rb"}, Case{std::string("ab\x1A" "cd"), "ab"},
                        Case{std::string("ab\xFF" "cd"), "ab"}, Case{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}}) {
    temp.write("t", c.content);
    std::string text;
    EXPECT_TRUE(FileReader(temp.file("t")).read(text, false));
    EXPECT_EQ(text, c.expected);
  }
}

TEST(FileReader, MissingFileAndFolder) {
  TempFolder temp;
  LineCapture capture;
  logger::get_logger("FileReader")->set_level(logger::debug);
  std::string text = "stale";
  EXPECT_FALSE(FileReader(temp.file("missing")).read(text, false));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(FileReader(temp.file("missing")).read(text, true));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(capture.hasLineEndingWith("[FileReader-DEBUG] File does not exist: " + temp.file("missing")));
  capture.clear();
  // The failed read above emptied the text, so it is filled again to show that this read clears it
  // too.
  text = "stale";
  // A folder fails without any log line, even with true, unlike the other paths that are not
  // regular files.
  EXPECT_FALSE(FileReader(temp.path()).read(text, true));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(capture.lines().empty());
}

// Found by a request that named /dev/zero as its exclusion list: the reader opened whatever the path
// named and read until its end, which never came (or blocked for ever in the open of a FIFO).
TEST(FileReader, ReadsOnlyRegularFilesAndOnlyUpToItsLimit) {
  TempFolder temp;
  LineCapture capture;
  const std::string fifo = temp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    bool read;
    std::string line;  // the error line's end, or empty for none
  };
  temp.write("five", "12345");
  // The limit is inclusive: five bytes are refused at limit 4 and read at limit 5.
  const Case cases[] = {
      {"/dev/zero", FileReader::kDefaultLimit, false, "/dev/zero, not a regular file"},
      {fifo, FileReader::kDefaultLimit, false, fifo + ", not a regular file"},
      {temp.file("five"), 4, false, temp.file("five") + ", larger than 4 bytes"},
      {temp.file("five"), 5, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    capture.clear();
    std::string text = "stale";
    EXPECT_EQ(FileReader(c.path, c.limit).read(text, true), c.read);
    // A refused read leaves nothing behind, not even the first bytes: limit 4 gives "", not
    // "1234".
    EXPECT_EQ(text, c.read ? "12345" : "");
    if (c.line.empty())
      EXPECT_TRUE(capture.lines().empty());
    else
      EXPECT_TRUE(capture.hasLineEndingWith("[FileReader-ERROR] Cannot read file: " + c.line));
  }
}

TEST(FileWriter, FailuresAreReported) {
  TempFolder temp;
  LineCapture capture;
  // write does not make missing folders, so opening the file fails.
  FileWriter missingFolder("x", fileops::FilePath(temp.file("no/such/f")));
  EXPECT_FALSE(missingFolder.write(true));
  EXPECT_TRUE(capture.hasLineEndingWith("[FileWriter-ERROR] Cannot write to file: " + temp.file("no/such/f") +
                                        ", No such file or directory"));
  capture.clear();
  EXPECT_FALSE(missingFolder.write(false));
  EXPECT_TRUE(capture.lines().empty());
  // A full disk: tests/client_transfers/StoreWritersTest.cpp.
}

TEST(FileWriter, SetFileNameCreatesTheFolder) {
  TempFolder temp;
  FileWriter writer("flag", fileops::FilePath(temp.file("Logs/sub")));
  // The path given to the constructor is taken as the folder here; setFileName creates it with its
  // parents and appends both arguments joined together. It has to run before write.
  writer.setFileName(".delete.", "TessarinClient.log");
  EXPECT_EQ(writer.getPath().getUtf8String(), temp.file("Logs/sub/.delete.TessarinClient.log"));
  ASSERT_TRUE(writer.write(true));
  EXPECT_EQ(temp.read("Logs/sub/.delete.TessarinClient.log"), "flag");
}

// What the programs make in their folder is their user's alone, whatever the umask: each folder
// FilePath::createFolder makes (the missing parents too) 0700, each file FileWriter makes 0600 (the
// manifests, exclusion lists and log flags), also one that an older version left readable.
TEST(FileWriter, FoldersAndFilesItMakesAreTheUsersAloneWhateverTheUmask) {
  struct Umask {
    // The umask belongs to the whole process, so the destructor puts it back even when an ASSERT
    // leaves the test early. Under 022 a folder requested as 0777 would come out as 0755, which
    // the expected modes would expose.
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } umask022;
  TempFolder temp;
  const auto modeOf = [&](const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::stat(temp.file(name).c_str(), &info), 0) << name;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // fails the comparison.
    return info.st_mode & 07777;
  };
  EXPECT_TRUE(fileops::FilePath(temp.file("Manifest/temp/deep")).createFolder());
  FileWriter manifest("{}", fileops::FilePath(temp.file("Manifest/auto delivery")));
  manifest.setFileName("m1", ".json");
  ASSERT_TRUE(manifest.write(true));
  ASSERT_TRUE(FileWriter("x", fileops::FilePath(temp.file("flag"))).write(true));
  temp.write("kept", "old");
  // The mode passed when opening a file has no effect on one that exists, so 0600 for this file
  // needs more than a creation mode.
  ASSERT_EQ(::chmod(temp.file("kept").c_str(), 0640), 0);
  ASSERT_TRUE(FileWriter("new", fileops::FilePath(temp.file("kept"))).write(true));
  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case& c : {Case{"Manifest", 0700}, Case{"Manifest/temp", 0700}, Case{"Manifest/temp/deep", 0700},
                        Case{"Manifest/auto delivery", 0700}, Case{"Manifest/auto delivery/m1.json", 0600},
                        Case{"flag", 0600}, Case{"kept", 0600}})
    EXPECT_EQ(modeOf(c.name), c.mode) << c.name;
  EXPECT_EQ(temp.read("kept"), "new");
}
