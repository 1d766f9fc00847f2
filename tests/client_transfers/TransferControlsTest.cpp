// The transfer controls of a request (controls, exclusion list, progress throttle) and the per-file
// decisions of the client's downloads and uploads, through the functions they install in the library.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "client/CustomCompareDownload.h"
#include "client/CustomCompareUpload.h"
#include "client/TransferControls.h"
#include "config/JsonConfig.h"
#include "engine/platform/sys_thread.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using client::CustomCompareDownload;
using client::CustomCompareUpload;
using client::TransferControls;

namespace {

// Gives each test a registered thread, a configuration loaded from an empty JSON object and a
// capture of the log. The service container is reached through static calls and gets a raw pointer
// to the configuration this fixture owns, so SetUp registers it anew for each test and TearDown
// clears the container before the member is destroyed.
class TransferControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembers whether the thread still lacked a registration, so that TearDown undoes just the
    // one made here and leaves a thread that came in registered as it was.
    registered_ = sys_thread_self() < 0;
    ASSERT_GE(sys_thread_register(), 0);
    config_ = std::make_unique<JsonConfig>(fileops::FilePath(folder.write("TessarinClient.json", "{}")));
    ASSERT_TRUE(config_->load());
    ServiceContainer::registerInstance<IJsonConfig>(config_.get());
    // Several tests look for TRACE and DEBUG lines, so these loggers are opened up to trace; at a
    // higher level the lines would not be written and the checks would fail.
    for (const char* name : {"TransferControls", "CustomCompareDownload", "CustomCompareUpload", "FileReader"})
      logger::get_logger(name)->set_level(logger::trace);
  }
  void TearDown() override {
    ServiceContainer::clear();
    if (registered_) sys_thread_unregister();
  }
  // A request asking to compare against the list file `name` holding `list`.
  std::string compareRequest(const std::string& list, const std::string& name = "list.json") {
    // The list is written first, and the path returned by the write becomes the request's
    // "manifest". The path goes into the JSON unescaped, so `name` must hold no quote or
    // backslash.
    return "{\"controls\": \"compare\", \"manifest\": \"" + folder.write(name, list) + "\"}";
  }

  TempFolder folder;
  LineCapture capture;

 private:
  // Owned here while the container has a bare pointer, so it has to live until TearDown has
  // cleared the container.
  std::unique_ptr<JsonConfig> config_;
  bool registered_ = false;
};

// Runs request texts from empty to well formed through the parser. A throttle that is missing or
// cannot be parsed leaves the default 3; a number is read like its text, so 7 works as "10" does.
// "-1" parses as an int and wraps to 65535 in the 16-bit result, while "99999999999" does not fit
// an int and falls back to 3.
TEST_F(TransferControlsTest, RequestTexts) {
  // A readable list with one entry, so that the rows without "compare" show that it is left
  // unread, not that there was nothing to read.
  const std::string list =
      folder.write("other.json", R"([{"name":"a","type":"F","size":1,"status":"SUCCESS","modifyTime":2}])");
  struct Case {
    std::string request;
    bool compare;
    uint16_t throttle;
    std::string line;  // a line ending so
  } cases[] = {
      {"", false, 3, "[TransferControls-TRACE] no transfer controls to parse"},
      {"not json", false, 3, "[TransferControls-ERROR] Could not parse transfer controls."},
      {"[1]", false, 3, "[TransferControls-ERROR] Could not parse transfer controls."},
      {"null", false, 3, "[TransferControls-ERROR] Could not parse transfer controls."},
      {"{}", false, 3, "[TransferControls-DEBUG] Error parsing transfer stats throttle: invalid stoi argument"},
      {"{\"controls\": \"exclusion\", \"manifest\": \"" + list + "\", \"progressThrottle\": \"10\"}", false, 10, ""},
      {"{\"manifest\": \"" + list + "\", \"progressThrottle\": 7}", false, 7, ""},
      {"{\"progressThrottle\": \"99999999999\"}", false, 3,
       "[TransferControls-DEBUG] Error parsing transfer stats throttle: stoi argument out of range"},
      {"{\"progressThrottle\": \"-1\"}", false, 65535, ""},
      {"{\"controls\": {\"a\": 1}, \"progressThrottle\": \"5\"}", false, 5,
       "[TransferControls-ERROR] Error parsing transfer control: Type is not convertible to string"},
      {"{\"controls\": \"compare\"}", true, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Drops the lines of the row before, which could otherwise satisfy this row's check.
    capture.clear();
    TransferControls controls(c.request);
    EXPECT_EQ(controls.isCompare(), c.compare);
    EXPECT_TRUE(controls.getExclusionEntries().empty()) << "only \"compare\" reads a list";
    EXPECT_EQ(controls.getProgressThrottle(), c.throttle);
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.hasLineEndingWith(c.line));
    }
  }
}

// The elements mix numbers and quoted numbers for size and time, and both forms are read to the
// same integers.
TEST_F(TransferControlsTest, ReadsTheExclusionListOfACompareRequest) {
  TransferControls controls(compareRequest(R"([
      {"name": "a/b.txt", "type": "F", "size": 10, "status": "SUCCESS", "modifyTime": "100", "bytesTransferred": "10"},
      {"name": "c", "type": "D", "size": "0", "status": "WAITING_TO_DELETE", "modifyTime": 5},
      {"name": "a/b.txt", "type": "F", "size": "11", "status": "FAILED", "modifyTime": 101}])"));
  const client::ExclusionEntries entries = controls.getExclusionEntries();
  // Three elements make two entries, because "a/b.txt" is listed twice and the map is keyed by
  // name.
  ASSERT_EQ(entries.size(), 2u);
  // The later element wins as a whole: size 11, time 101 and FAILED replace 10, 100 and SUCCESS.
  const Plx::FileManifestEntry& replaced = *entries.at("a/b.txt");
  EXPECT_EQ(replaced.type, "F");
  EXPECT_EQ(replaced.size, 11u);
  EXPECT_EQ(replaced.time, 101u);
  EXPECT_EQ(replaced.status, "FAILED");
  EXPECT_EQ(entries.at("c")->status, "WAITING_TO_DELETE");
  EXPECT_TRUE(capture.hasLineEndingWith("[TransferControls-TRACE] \t status: WAITING_TO_DELETE"));
}

// A list that is there but cannot be used is never taken for an empty one: the download would deliver
// again every file it names (the files a watched download delivered, which the user has since moved or
// deleted). Each such list refuses the download with one error line, which names the list by its path
// (and length) only: a request may name any readable file, and its content stays out of the log.
TEST_F(TransferControlsTest, AListThatCannotBeUsedRefusesTheDownload) {
  // A plain open for reading blocks on a FIFO that has no writer, so a reader that opened it this
  // way would hang the test instead of failing it.
  const std::string fifo = folder.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Valid JSON, but an object and not an array. The marker in its value is what the check at the
  // end of the loop looks for in the log.
  const std::string secret = "{\"token\": \"TOPSECRET-42\"}";
  // A good element placed before the bad one in element.json: one unreadable entry refuses the
  // whole list, and the entries read before it are not handed out.
  const std::string element = R"({"name": "one", "type": "F", "size": 1, "status": "SUCCESS", "modifyTime": 1})";
  struct Case {
    std::string path;
    std::string why;   // in the refusal
    std::string line;  // a further error line ending so, or empty
  };
  // The cut list is 31 bytes long, counting its line breaks and indentation, and the log gives
  // that length in place of the text. The size in huge.json has 23 digits, more than 64 bits can
  // hold. large.json is a valid empty array padded with spaces to two bytes over the limit, so its
  // length alone refuses it. /dev/zero has no end, so it must be turned away before it is read
  // through.
  const Case cases[] = {
      {folder.write("empty.json", ""), "it is not a JSON array", "Exclusion list is not valid json array: " + folder.file("empty.json") + " (0 bytes)"},
      {folder.write("cut.json", "[\n   {\n      \"modifyTime\" : \"17"), "it is not a JSON array", " (31 bytes)"},
      {folder.write("private.json", secret), "it is not a JSON array",
       "Exclusion list is not valid json array: " + folder.file("private.json") + " (" + std::to_string(secret.size()) + " bytes)"},
      {folder.write("element.json", "[" + element + R"(, {"name": "two", "type": "F", "size": "abc", "status": "", "modifyTime": 1}])"),
       "an entry cannot be read: invalid stoull argument", "Error parsing the exclusion list: invalid stoull argument"},
      {folder.write("huge.json", R"([{"name": "n", "type": "F", "size": "99999999999999999999999", "status": "", "modifyTime": 1}])"),
       "an entry cannot be read: stoull argument out of range", ""},
      {"/dev/zero", "it cannot be read", "[FileReader-ERROR] Cannot read file: /dev/zero, not a regular file"},
      {fifo, "it cannot be read", "[FileReader-ERROR] Cannot read file: " + fifo + ", not a regular file"},
      {folder.write("large.json", "[" + std::string(TransferControls::kExclusionListLimit, ' ') + "]"), "it cannot be read",
       ", larger than " + std::to_string(TransferControls::kExclusionListLimit) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    capture.clear();
    TransferControls controls("{\"controls\": \"compare\", \"manifest\": \"" + c.path + "\"}");
    const std::string refusal = "the exclusion list " + c.path + " cannot be used (" + c.why +
                                "): the download is not started, so that the files it names are not delivered again";
    // Asks twice because a failed first read must not leave an empty list behind, which the second
    // call would return as if nothing were excluded.
    for (int call = 0; call < 2; ++call) {
      try {
        controls.getExclusionEntries();
        ADD_FAILURE() << "taken for a list of its entries";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
    }
    EXPECT_TRUE(capture.hasLineEndingWith("[TransferControls-ERROR] " + refusal));
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.hasLineContaining(c.line)) << ::testing::PrintToString(capture.lines());
    }
    // Checked for each row, though private.json is the one that holds the marker.
    EXPECT_FALSE(capture.hasLineContaining("TOPSECRET"));
  }
  // No list yet: the subscription's first download, with nothing left out.
  capture.clear();
  // A missing file is the one unusable path that does not refuse: the entries are empty, nothing
  // is thrown and no error line is written.
  TransferControls missing("{\"controls\": \"compare\", \"manifest\": \"" + folder.file("none.json") + "\"}");
  EXPECT_TRUE(missing.getExclusionEntries().empty());
  EXPECT_TRUE(capture.hasLineEndingWith("File does not exist: " + folder.file("none.json")));
  EXPECT_FALSE(capture.hasLineContaining("-ERROR]"));
}

// The compare function as the library holds it.
struct ProbeDownload : CustomCompareDownload {
  using CustomCompareDownload::CustomCompareDownload;
  // Calls the function as the engine would. The entry is taken by value because the function wants
  // a modifiable one, while the tests pass temporaries and const table rows.
  uint32_t installed(Plx::FileManifestEntry entry, uint32_t proposed) { return installedFunction()(entry, proposed); }
  // Returns the function by value, so a test can keep it after this object is gone.
  Plx::FileCompareFunction installedFunction() { return impl().fileCompareCallback(); }
};

// The filter answers 1 to transfer a path and 0 to leave it out.
struct ProbeUpload : CustomCompareUpload {
  int installed(const char* path) { return impl().fileFilterCallback()(path); }
};

// The function receives the engine's proposed disposition and either returns it unchanged or
// answers 1 to leave the file out. SUCCESS and SKIPPED entries need the same type, size and time;
// WAITING_TO_DELETE and DELETED ones match by name alone, so a listed size of 1 still matches a
// file of 99. The second new.txt row proposes 1 to show that the proposal is passed on and 2 is no
// fixed answer.
TEST_F(TransferControlsTest, DownloadsCompareEachFileWithTheExclusionList) {
  const std::string list = R"([
      {"name": "a/b.txt", "type": "F", "size": 10, "status": "SUCCESS", "modifyTime": 100},
      {"name": "skipped", "type": "F", "size": 10, "status": "SKIPPED", "modifyTime": 100},
      {"name": "waiting", "type": "F", "size": 1, "status": "WAITING_TO_DELETE", "modifyTime": 1},
      {"name": "deleted", "type": "F", "size": 1, "status": "DELETED", "modifyTime": 1},
      {"name": "failed", "type": "F", "size": 10, "status": "FAILED", "modifyTime": 100},
      {"name": "sub/Thumbs.DB", "type": "F", "size": 10, "status": "FAILED", "modifyTime": 100}])";
  // The TransferControls object is a temporary that ends with this statement, so the entries must
  // stay usable without it.
  ProbeDownload download(TransferControls(compareRequest(list)).getExclusionEntries());
  struct Case {
    Plx::FileManifestEntry entry;
    uint32_t proposed;
    uint32_t answer;
  } cases[] = {
      {{"a/b.txt", "F", 10, 100}, 2, 1},        // an earlier delivery has this very file
      {{"a/b.txt", "F", 11, 100}, 2, 2},        // another size: the engine's proposal
      {{"a/b.txt", "F", 10, 101}, 2, 2},        // another time
      {{"a/b.txt", "D", 10, 100}, 2, 2},        // another type
      {{"skipped", "F", 10, 100}, 2, 1},        //
      {{"waiting", "F", 99, 99}, 2, 1},         // whatever its size and time
      {{"deleted", "F", 99, 99}, 2, 1},         //
      {{"failed", "F", 10, 100}, 2, 2},         // any other status never skips
      {{"new.txt", "F", 1, 1}, 2, 2},           // no entry
      {{"new.txt", "F", 1, 1}, 1, 1},           //
      {{"sub/Thumbs.DB", "F", 10, 100}, 2, 1},  // the automatic list, in any folder and case
      {{"x/y/desktop.INI", "F", 1, 1}, 2, 1},
  };
  // "sub/Thumbs.DB" is listed as FAILED, which by itself would give the proposal 2, so its answer
  // 1 comes from the automatic list. The configuration file holds no settings, so it does not
  // supply these names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name + " " + std::to_string(c.entry.size));
    EXPECT_EQ(download.installed(c.entry, c.proposed), c.answer);
  }
  // The size of the file on offer stands on the left and the listed one on the right.
  EXPECT_TRUE(capture.hasLineEndingWith("[CustomCompareDownload-TRACE] \t size: 11 | 10"));
  EXPECT_TRUE(capture.hasLineEndingWith("[CustomCompareDownload-TRACE] no exclusion entry found for file: new.txt"));
  EXPECT_TRUE(
      capture.hasLineEndingWith("[CustomCompareDownload-TRACE] set file disposition for file: sub/Thumbs.DB to 1"));
}

TEST_F(TransferControlsTest, UploadsLeaveOutNamesOnTheAutomaticList) {
  ProbeUpload upload;
  // The filter gets a full path and still finds the name in its last part, whatever the case.
  EXPECT_EQ(upload.installed("/up/sub/Thumbs.DB"), 0);
  EXPECT_EQ(upload.installed("/up/sub/report.pdf"), 1);
  EXPECT_TRUE(capture.hasLineEndingWith("[CustomCompareUpload-TRACE] should transfer /up/sub/Thumbs.DB:  no"));
  EXPECT_TRUE(capture.hasLineEndingWith("[CustomCompareUpload-TRACE] should transfer /up/sub/report.pdf:  yes"));
}

TEST_F(TransferControlsTest, AFailingCheckKeepsTheEnginesCourseAndThrowsNothing) {
  ProbeDownload download(client::ExclusionEntries{});
  ProbeUpload upload;
  // Done after both objects exist, so the lookup fails inside the installed functions when they
  // are called and not during construction.
  ServiceContainer::clear();  // no configuration to read the automatic list from
  // With a configuration these two names would give 1 and 0; the opposite answers show that the
  // error was caught inside and the engine's own course kept.
  EXPECT_EQ(download.installed({"Thumbs.db", "F", 1, 1}, 2), 2u);
  EXPECT_EQ(upload.installed("/up/Thumbs.db"), 1);
  EXPECT_TRUE(capture.hasLineContaining("[CustomCompareDownload-ERROR] file check failed for Thumbs.db"));
}

// The configuration is still registered here, so a live download would answer 1 for Thumbs.db. The
// proposal 2 therefore comes from the function noticing that its owner is gone.
TEST_F(TransferControlsTest, TheInstalledFunctionOutlivingItsTransferAnswersTheProposal) {
  Plx::FileCompareFunction kept;
  {
    ProbeDownload download(client::ExclusionEntries{});
    kept = download.installedFunction();
  }
  Plx::FileManifestEntry entry("Thumbs.db", "F", 1, 1);
  EXPECT_EQ(kept(entry, 2), 2u);
}

}  // namespace
