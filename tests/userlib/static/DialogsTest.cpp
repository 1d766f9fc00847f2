// The file and folder dialogs driven as the user interface drives them, over the script backend: what
// each outcome of a showing gives, how the event sink turns the desktop's selection into the result,
// how the dialog window is adjusted, and the factory's state around each showing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScriptFileDialogBackend.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "userlib/dialogs/DialogFactory.h"

namespace userlib_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each test gets its own script folder and its own captured log lines, so neither scripts nor
// messages carry over from one test to the next.
class Dialogs : public ::testing::Test {
 protected:
  // Several expected lines are written at debug level, such as "[WinDialog-DEBUG] Canceled
  // selecting files". Without these levels they could be filtered out before the capture sees
  // them.
  void SetUp() override {
    logger::get_logger("WinDialog")->set_level(logger::debug);
    logger::get_logger("DialogFactory")->set_level(logger::debug);
  }

  // A backend replaying `showings`, the members of the script's "showings" list.
  std::shared_ptr<platform::ScriptFileDialogBackend> backend(const std::string& showings) {
    // The argument is pasted between the brackets of the list, so it may be one showing or several
    // separated by commas. Each call writes the same file name in the test's folder.
    return std::make_shared<platform::ScriptFileDialogBackend>(
        folder_.write("script.json", R"({"showings": [)" + showings + "]}"));
  }
  // A factory without a usable dialog: not open, the window calls do nothing, the showing gives an
  // empty list with 0 and leaves the type at 0.
  static void expectNoDialog(DialogFactory& factory) {
    // The window calls have no result to check; a caller that wants to know they reached nothing
    // compares the backend's transcript afterwards.
    EXPECT_FALSE(factory.isOpen());
    factory.bringToFront();
    factory.close();
    const FileSelectResult result = factory.showDialog(0);
    EXPECT_THAT(result.fileList, IsEmpty());
    EXPECT_EQ(result.dialogResult, 0);
    EXPECT_EQ(factory.getDialogType(), 0);
  }
  // Counts whole lines that are equal, not lines containing the text.
  static long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }

  TempFolder folder_;
  LineCapture lines_;
};

// Type 1 is the multiple choice and type 2 the folder choice. The expected result is 1 for a
// choice, 2 for a cancel and 0 for a failure or a dialog never made.
TEST_F(Dialogs, EachShowingsOutcome) {
  const struct {
    const char* what;
    std::int32_t type;
    const char* showing;
    bool prepared;
    // Paths are expected with forward slashes and without repeats: "C:\Users\a.txt" and
    // "C:/Users/a.txt" become the same path, so four selected items leave three.
    std::vector<std::string> files;
    std::int32_t dialogResult;
    const char* line;  // a line that must be written
  } cases[] = {
      {"unknown type", 3, R"({"steps": [{"end": "ok"}]})", false, {}, 0,
       "[DialogFactory-INFO] could not create file dialog of type: undefined"},
      {"cancel", 1, R"({"steps": [{"end": "cancel"}]})", true, {}, 2, "[WinDialog-DEBUG] Canceled selecting files"},
      {"cancel by its code", 2, R"({"steps": [{"end": 2147943623}]})", true, {}, 2, "Canceled selecting files"},
      {"failure", 2, R"({"steps": [{"end": "fail"}]})", true, {}, 0, "[WinDialog-ERROR] Error selecting files"},
      {"steps run out", 1, R"({"steps": [{"select": ["C:\\a"]}]})", true, {}, 0, "Error selecting files"},
      {"folder", 2, R"({"steps": [{"folder": "C:\\Users"}, {"end": "ok"}], "chosen": "C:\\Users\\a"})", true,
       {"C:/Users/a"}, 1, "[WinDialog-DEBUG] Folder selection result: C:/Users/a"},
      {"drive root", 2, R"({"steps": [{"end": "ok"}], "chosen": "C:\\"})", true, {"C:/"}, 1,
       "Folder selection result: C:/"},
      {"folder dialog without a chosen item", 2, R"({"steps": [{"end": "ok"}]})", true, {}, 1, "Selected files"},
      {"files and a folder, one twice", 1,
       R"({"steps": [{"folder": "C:\\Users"}, {"select": ["C:\\Users\\a.txt", "C:\\Users\\b.txt", "C:\\Users\\dir",
          "C:/Users/a.txt"]}, {"button": 5}, {"end": "fail"}]})",
       true, {"C:/Users/a.txt", "C:/Users/b.txt", "C:/Users/dir"}, 1, "[WinDialog-DEBUG] Selected files"},
      {"selection rebuilt on each change", 1,
       R"({"steps": [{"select": ["C:\\a", "C:\\b"]}, {"select": ["C:\\c"]}, {"button": 5}]})", true, {"C:/c"}, 1,
       "Selected files"},
      {"nothing selected: the current folder", 1,
       R"({"steps": [{"folder": "C:\\Users\\me"}, {"select": ["C:\\x"]}, {"select": []}, {"button": 5}]})", true,
       {"C:/Users/me"}, 1, "Selected files"},
      {"another button does not end it", 1, R"({"steps": [{"select": ["C:\\a"]}, {"button": 7}, {"end": "cancel"}]})",
       true, {}, 2, "Canceled selecting files"},
      {"the dialog's own OK: no choice of the sink", 1, R"({"steps": [{"end": "ok"}]})", true, {}, 1, "Selected files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise a line written by an earlier case could satisfy this one, as several share
    // "Selected files".
    lines_.clear();
    const auto script = backend(c.showing);
    DialogFactory factory(script);
    EXPECT_EQ(factory.initDialog(c.type), c.prepared);
    // A type the factory does not know is not kept: after initDialog(3) the type reads 0.
    EXPECT_EQ(factory.getDialogType(), c.prepared ? c.type : 0);
    const FileSelectResult result = factory.showDialog(0x80000001u);
    EXPECT_THAT(result.fileList, ElementsAreArray(c.files));
    EXPECT_EQ(result.dialogResult, c.dialogResult);
    EXPECT_TRUE(lines_.hasLineContaining(c.line));
    EXPECT_FALSE(factory.isOpen());
    EXPECT_EQ(factory.getDialogType(), 0);
    if (c.prepared) {
      // The factory is still alive here, so the release came from the end of the showing and not
      // from the factory's destructor.
      EXPECT_EQ(script->transcript().back(), "release") << "the dialog object outlived its showing";
    }
  }
}

// Each row names the step that fails and the whole transcript expected up to it. When "create"
// fails there is no object yet and so no "release"; a failure at a later step releases the one
// already made.
TEST_F(Dialogs, EachDialogIsMadeInOrderStoppingAtTheFirstFailure) {
  const struct {
    std::int32_t type;
    const char* fail;
    std::vector<std::string> made;
  } cases[] = {
      {1, "", {"createDialog", "subscribe", "setOptions 0x00000240", "addPushButton 5 Open"}},
      {2, "", {"createDialog", "subscribe", "setOptions 0x00000060"}},
      {1, "create", {"createDialog"}},
      {2, "subscribe", {"createDialog", "subscribe", "release"}},
      {1, "options", {"createDialog", "subscribe", "setOptions 0x00000240", "release"}},
      {1, "button", {"createDialog", "subscribe", "setOptions 0x00000240", "addPushButton 5 Open", "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.fail);
    // For "options" this adds , "fail": "options" to the showing; for an empty name the member is
    // left out and all steps succeed.
    const std::string fail = *c.fail ? std::string(R"(, "fail": ")") + c.fail + "\"" : "";
    const auto script = backend(R"({"steps": [{"end": "ok"}])" + fail + "}");
    DialogFactory factory(script);
    const bool prepared = factory.initDialog(c.type);
    EXPECT_EQ(prepared, !*c.fail);
    EXPECT_THAT(script->transcript(), ElementsAreArray(c.made));
    EXPECT_EQ(factory.getDialogType(), c.type) << "a dialog that cannot be made keeps the type";
    // A prepared dialog would really be shown by the check below, so only the failed ones go on to
    // it.
    if (prepared) continue;
    expectNoDialog(factory);
    EXPECT_THAT(script->transcript(), ElementsAreArray(c.made)) << "nothing reached a dialog that was not made";
  }
}

// The script changes the folder three times, so an adjustment repeated on each change would be
// counted as 3 and not 1.
TEST_F(Dialogs, WindowAdjustedOnTheFirstFolderChangeOnly) {
  const std::string showing =
      R"({"steps": [{"folder": "C:\\a"}, {"folder": "C:\\b"}, {"folder": "C:\\c"}, {"end": "cancel"}]})";
  for (std::int32_t type : {1, 2}) {
    SCOPED_TRACE(type);
    const auto script = backend(showing);
    DialogFactory factory(script);
    ASSERT_TRUE(factory.initDialog(type));
    factory.showDialog(0);
    const std::vector<std::string> calls = script->transcript();
    EXPECT_EQ(count(calls, "hideOkButton"), type == 1 ? 1 : 0) << "the OK button goes in the multiple choice only";
    EXPECT_EQ(count(calls, "hideTaskbarButton"), 1);
  }
}

TEST_F(Dialogs, WithoutAPreparedDialog) {
  const auto script = backend(R"({"steps": [{"end": "ok"}], "chosen": "C:\\a"})");
  DialogFactory factory(script);
  expectNoDialog(factory);
  // Neither the window calls nor the showing may touch the backend before initDialog has made a
  // dialog.
  EXPECT_THAT(script->transcript(), IsEmpty());

  const std::pair<std::int32_t, const char*> names[] = {
      {1, "multiselect"}, {2, "folder-select"}, {0, "undefined"}, {3, "undefined"}, {-1, "undefined"}};
  for (const auto& [type, name] : names) EXPECT_EQ(factory.dialogTypeToString(type), name) << type;
}

TEST_F(Dialogs, OneChoiceAfterAnotherEachFromItsOwnShowing) {
  // Each preparation takes the next showing of the script, whether or not it is ever shown. The
  // first belongs to the dialog that gets replaced, so "C:\never" must not turn up in a result.
  const auto script = backend(R"({"steps": [{"end": "ok"}], "chosen": "C:\\never"},
                                 {"steps": [{"end": "cancel"}]},
                                 {"steps": [{"end": "ok"}], "chosen": "D:\\target"})");
  DialogFactory factory(script);
  ASSERT_TRUE(factory.initDialog(2));
  ASSERT_TRUE(factory.initDialog(1)) << "a second preparation replaces the first";
  // Replacing a prepared dialog releases it at once, before anything was shown.
  EXPECT_EQ(count(script->transcript(), "release"), 1);
  EXPECT_EQ(factory.getDialogType(), 1);
  EXPECT_EQ(factory.showDialog(0).dialogResult, 2);

  ASSERT_TRUE(factory.initDialog(2));
  EXPECT_THAT(factory.showDialog(0).fileList, ElementsAre("D:/target"));
  // One release for the replaced dialog, one for the cancelled and one for the folder choice.
  EXPECT_EQ(count(script->transcript(), "release"), 3);

  // Three showings are used up, so the fourth preparation fails; the message counts showings from
  // 1.
  EXPECT_FALSE(factory.initDialog(2));
  EXPECT_TRUE(lines_.hasLineContaining("has no showing 4"));
}

// A showing that holds the dialog open until the user interface closes it from another thread.
TEST_F(Dialogs, OpenOnlyWhileShownAndClosedFromAnotherThread) {
  const auto script = backend(R"({"steps": [{"folder": "C:\\Users"}, {"hold": true}, {"end": "ok"}]})");
  DialogFactory factory(script);
  ASSERT_TRUE(factory.initDialog(1));
  EXPECT_FALSE(factory.isOpen()) << "prepared is not open";
  // showDialog blocks while the script holds, so it needs a thread of its own. The explicit async
  // policy matters: a deferred call would start only at get(), and the wait below would never see
  // "hold".
  std::future<FileSelectResult> shown = std::async(std::launch::async, [&] { return factory.showDialog(0); });
  const auto holding = [&] {
    const std::vector<std::string> calls = script->transcript();
    return std::find(calls.begin(), calls.end(), "hold") != calls.end();
  };
  // Only once "hold" is recorded is the dialog certainly on show; asking isOpen() earlier would
  // race with the other thread.
  ASSERT_TRUE(pollUntil(holding));
  EXPECT_TRUE(factory.isOpen());
  factory.bringToFront();
  factory.close();
  // Waits for the showing to end, so the checks after it see the factory's final state and the
  // complete transcript.
  const FileSelectResult result = shown.get();
  EXPECT_THAT(result.fileList, IsEmpty());
  // The script's next step is an "ok", yet close() ends the showing with the cancel result.
  EXPECT_EQ(result.dialogResult, 2) << "closed by the user interface: a cancel";
  EXPECT_FALSE(factory.isOpen());
  EXPECT_EQ(factory.getDialogType(), 0);
  const std::vector<std::string> calls = script->transcript();
  EXPECT_THAT(std::vector<std::string>(calls.end() - 4, calls.end()),
              ElementsAre("hold", "bringToFront", "endWindow", "release"));
}

// The factory made without a backend takes the one the settings name.
TEST_F(Dialogs, BackendFromTheSettings) {
  const std::string path = folder_.write("settings.json", R"({"showings": [{"steps": [{"end": "ok"}], "chosen": "C:\\s"}]})");
  // Puts an environment variable back when the test ends, also when a failed ASSERT returns early.
  // The optional keeps a variable that was unset apart from one that was set to an empty text.
  struct Variable {
    const char* name;
    std::optional<std::string> saved;
    explicit Variable(const char* n) : name(n) {
      // The value is copied, because the pointer from getenv need not survive the later setenv and
      // unsetenv calls.
      if (const char* value = ::getenv(n)) saved = value;
    }
    ~Variable() { saved ? ::setenv(name, saved->c_str(), 1) : ::unsetenv(name); }
  } script("TESSARIN_FILE_DIALOG_SCRIPT"), display("DISPLAY"), wayland("WAYLAND_DISPLAY");

  ::setenv("TESSARIN_FILE_DIALOG_SCRIPT", path.c_str(), 1);
  // Made after the variable is set, so that the settings name the script by the time the factory
  // takes its backend.
  DialogFactory scripted;
  ASSERT_TRUE(scripted.initDialog(2));
  EXPECT_THAT(scripted.showDialog(0).fileList, ElementsAre("C:/s"));

  ::unsetenv("TESSARIN_FILE_DIALOG_SCRIPT");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  lines_.clear();
  DialogFactory none;
  EXPECT_FALSE(none.initDialog(1)) << "no backend without a script or a display";
  // The type is known and only the making failed, so it is kept, as with a failing step of the
  // script.
  EXPECT_EQ(none.getDialogType(), 1);
  EXPECT_TRUE(lines_.hasLineContaining("could not make the file dialog: no file dialog here"));
  EXPECT_EQ(none.showDialog(0).dialogResult, 0);
}

}  // namespace
}  // namespace userlib_test
