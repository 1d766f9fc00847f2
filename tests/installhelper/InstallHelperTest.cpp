// The install helper's run in this process, for the failures that no outside setting can bring about:
// sockets that do not start, and a failure of the steps before the decision (here the own version).
// Everything else is tested on the program itself (InstallHelperProgramTest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "installhelper/InstallHelper.h"
#include "platform/MessageBox.h"
#include "tests/support/TempFolder.h"

namespace {

// This process's environment for one run: the application data folder and the message box log in a
// folder of the test's own; the variables are put back at the end.
class RunEnvironment {
 public:
  RunEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::unsetenv("APPDATA");
    ::unsetenv("TESSARIN_PROGRAM_NAMES");
    ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    ::setenv("TESSARIN_MESSAGEBOX_LOG", folder_.file("boxes.log").c_str(), 1);
  }
  ~RunEnvironment() {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }
  RunEnvironment(const RunEnvironment&) = delete;
  RunEnvironment& operator=(const RunEnvironment&) = delete;

  std::string boxes() const { return folder_.read("boxes.log"); }
  std::string applicationFolder() const { return folder_.file("Tessarin"); }

 private:
  static constexpr const char* kNames[] = {"APPDATA", "TESSARIN_PROGRAM_NAMES", "XDG_CONFIG_HOME",
                                           "TESSARIN_MESSAGEBOX_LOG"};
  TempFolder folder_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(InstallHelper, EarlyFailuresAreShownAndEndTheRunBeforeAnythingIsChanged) {
  struct Case {
    const char* what;
    InstallHelper::Options options;
    int exitCode;
    std::string box;
  };
  InstallHelper::Options noSockets;
  noSockets.startSockets = [] { return 10091; };
  InstallHelper::Options noVersion;
  noVersion.ownVersion = []() -> std::string { throw std::runtime_error("no version resource"); };
  const Case cases[] = {
      {"sockets do not start", noSockets, 0,
       "Unable to send or receive HTTP requests. WASStartup failed with error: 10091"},
      {"the own version cannot be read", noVersion, 1,
       std::string(InstallHelper::kUnexpectedErrorText) + "\n\n no version resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunEnvironment environment;
    EXPECT_EQ(InstallHelper(c.options).run(), c.exitCode);
    EXPECT_EQ(environment.boxes(), platform::messageBoxLine(c.box));
    EXPECT_FALSE(std::filesystem::exists(environment.applicationFolder()));
  }
}

}  // namespace
