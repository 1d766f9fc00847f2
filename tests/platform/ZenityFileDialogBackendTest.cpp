// The zenity backend against a stand-in of the zenity program (a shell script of the test's own): the
// arguments of each kind of dialog, how its answer and exit status come back, and a dialog ended from
// another thread while the program runs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/ZenityFileDialogBackend.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

// Records what the dialog sends; the push button ends the dialog as the user library's sink does.
class RecordingEvents : public platform::FileDialogEvents {
 public:
  std::int32_t OnFolderChange(platform::FileDialog&) override {
    events.push_back("folder");
    return platform::kDialogOk;
  }
  std::int32_t OnSelectionChange(platform::FileDialog&, const platform::FileDialogSelection& selection) override {
    std::string event = "select in " + selection.currentFolder + ":";
    for (const std::string& item : selection.items) event += " " + item;
    events.push_back(event);
    return platform::kDialogOk;
  }
  std::int32_t OnButtonClicked(platform::FileDialog& dialog, std::uint32_t controlId) override {
    events.push_back("button " + std::to_string(controlId));
    return dialog.close(platform::kDialogOk);
  }
  std::vector<std::string> events;
};

class ZenityStandIn : public ::testing::Test {
 protected:
  // The stand-in writes its arguments, one per line, then answers with `answer` and exits with
  // `status`; `then` runs before it exits.
  std::string program(const std::string& answer, int status, const std::string& then = "") {
    folder_.write("answer", answer);
    const std::string path = folder_.write("zenity",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \"$0.args\"\n" + then + "\n"
        "cat \"$(dirname \"$0\")/answer\"\n"
        "exit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string arguments() const { return folder_.read("zenity.args"); }

  TempFolder folder_;
};

TEST_F(ZenityStandIn, AnswersOfEachDialog) {
  const struct {
    const char* what;
    std::uint32_t options;
    bool pushButton;
    std::string answer;
    int status;
    std::int32_t result;
    const char* arguments;
    std::vector<std::string> events;
    std::optional<std::string> chosen;
  } cases[] = {
      {"several files", 0x240, true, "/home/u/a.txt\x1f/home/u/b c.txt\n", 0, platform::kDialogOk,
       "--file-selection\n--multiple\n--separator=\x1f\n",
       {"folder", "select in /home/u: /home/u/a.txt /home/u/b c.txt", "button 5"}, "/home/u/a.txt"},
      {"a folder", 0x60, false, "/home/u/dir\n", 0, platform::kDialogOk, "--file-selection\n--directory\n",
       {"folder", "select in /home/u: /home/u/dir"}, "/home/u/dir"},
      {"at the root", 0x60, false, "/srv\n", 0, platform::kDialogOk, "--file-selection\n--directory\n",
       {"folder", "select in /: /srv"}, "/srv"},
      {"cancel", 0x240, true, "", 1, platform::kDialogCancelled, "--file-selection\n--multiple\n--separator=\x1f\n", {},
       std::nullopt},
      {"failure", 0x60, false, "", 5, platform::kDialogFailed, "--file-selection\n--directory\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ZenityFileDialogBackend backend(program(c.answer, c.status));
    const platform::FileDialogCreation made = backend.createDialog();
    ASSERT_TRUE(made.dialog);
    const auto events = std::make_shared<RecordingEvents>();
    made.dialog->subscribe(events);
    made.dialog->setOptions(c.options);
    if (c.pushButton) made.dialog->addPushButton(5, "Open");
    EXPECT_EQ(made.dialog->show(0), c.result);
    EXPECT_EQ(arguments(), c.arguments);
    EXPECT_EQ(events->events, c.events);
    EXPECT_EQ(made.dialog->resultPath(), c.chosen);
    EXPECT_EQ(made.dialog->endWindow(), platform::kDialogNoWindow) << "no window once it ended";
  }
}

TEST_F(ZenityStandIn, EndedFromAnotherThreadWhileItRuns) {
  // The stand-in becomes a long sleep: only the dialog's end stops it.
  platform::ZenityFileDialogBackend backend(program("/never\n", 0, "exec sleep 300"));
  const std::shared_ptr<platform::FileDialog> dialog = backend.createDialog().dialog;
  ASSERT_TRUE(dialog);
  dialog->setOptions(0x60);
  std::future<std::int32_t> shown = std::async(std::launch::async, [&] { return dialog->show(0); });
  ASSERT_TRUE(pollUntil([&] { return !arguments().empty(); }));
  EXPECT_EQ(dialog->bringToFront(), platform::kDialogOk);
  EXPECT_EQ(dialog->endWindow(), platform::kDialogOk);
  EXPECT_EQ(shown.get(), platform::kDialogCancelled);
  EXPECT_EQ(dialog->resultPath(), std::nullopt);
}

TEST(ZenityProgram, FoundOnPathOnlyAsAnAbsoluteExecutable) {
  TempFolder folder;
  const std::string zenity = folder.write("zenity", "#!/bin/sh\n");
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  ::setenv("PATH", ("relative::" + folder.path()).c_str(), 1);
  EXPECT_EQ(platform::ZenityFileDialogBackend::findProgram(), "") << "not executable";
  ::chmod(zenity.c_str(), 0755);
  EXPECT_EQ(platform::ZenityFileDialogBackend::findProgram(), zenity);
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
