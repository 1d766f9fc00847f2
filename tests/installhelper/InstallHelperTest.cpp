// The install helper's run in this process, for the failures that no outside setting can bring about:
// sockets that do not start, a failure of the steps before the decision (here the own version), and
// programs that cannot be ended; and for what the helper must never start, seen through a stand-in
// process manipulator and installer starter. Everything else is tested on the program itself
// (InstallHelperProgramTest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/WinProcessManipulator.h"
#include "installhelper/InstallHelper.h"
#include "installhelper/InstallTargetCheck.h"
#include "platform/MessageBox.h"
#include "platform/VerifiedProgramCopy.h"
#include "tests/support/RecordingReporter.h"
#include "tests/support/StandInInstaller.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestSigningKey.h"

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
                                           "TESSARIN_MESSAGEBOX_LOG", "TMPDIR"};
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

// Records what the run asks of processes ("end <name>", "app <arguments>", "launch <path>"); every
// ending throws when told to.
class RecordingManipulator : public WinProcessManipulator {
 public:
  RecordingManipulator(const fileops::FilePath& folder, const ProgramNames& names, std::vector<std::string>& calls,
                       bool endingFails)
      : WinProcessManipulator(folder, names), calls_(calls), endingFails_(endingFails) {}
  void terminate(const fileops::FilePath& name) override {
    calls_.push_back("end " + name.getUtf8String());
    if (endingFails_) throw std::runtime_error("Access is denied.");
  }
  void launchApp(const std::string& arguments) override { calls_.push_back("app " + arguments); }
  void launch(const fileops::FilePath& program) override { calls_.push_back("launch " + program.getUtf8String()); }

 private:
  std::vector<std::string>& calls_;
  bool endingFails_;
};

// A first installation run in this process: the helper's folder with the stand-in installer signed with
// the key the configuration names (or none), the free space of the test's choice, every effect beyond
// the folders recorded.
class FirstInstallation {
 public:
  FirstInstallation(bool installerThere, std::uint64_t freeBytes, bool endingFails) {
    std::filesystem::create_directories(helperFolder_);
    std::filesystem::create_directories(environment_.applicationFolder());
    std::filesystem::create_directories(temporary_);
    Json::Value config;
    config["update-signing-key"] = key_.publicKeyPem();
    std::ofstream(environment_.applicationFolder() + "/TessarinClient.json") << config.toStyledString();
    if (installerThere) {
      StandInInstaller::Options installerOptions;
      installerOptions.marker = folder_.file("installer.ran");
      installer_.emplace(installerPath(), installerOptions);
      installer_->writeSignatureFile(key_);
    }
    ::setenv("TMPDIR", temporary_.c_str(), 1);
    options_.programs = ProgramNames();
    options_.ownVersion = [] { return std::string("2.0.0"); };
    options_.freeSpace = [freeBytes](const std::string&, std::uint64_t& bytes) {
      bytes = freeBytes;
      return 0;
    };
    options_.reporter = [this](const std::string&) { return reporter_; };
    options_.manipulator = [this, endingFails](const fileops::FilePath& folder, const ProgramNames& names) {
      return std::make_shared<RecordingManipulator>(folder, names, calls_, endingFails);
    };
    options_.startInstaller = [this](const platform::VerifiedProgramCopy& copy, const std::vector<std::string>& argv) {
      std::string bytes;
      copy.read([&bytes](const unsigned char* data, std::size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
      });
      EXPECT_EQ(argv, std::vector<std::string>{copy.path()});
      started_.push_back(bytes);
      return 0;
    };
    options_.helperFolder = fileops::FilePath(helperFolder_);
  }

  int run() { return InstallHelper(options_).run(); }
  std::string installerPath() const { return helperFolder_ + "/" + InstallHelper::kInstallerName; }
  std::string installerBytes() const { return installer_ ? installer_->bytes() : std::string(); }
  // The bytes of each installer started.
  const std::vector<std::string>& started() const { return started_; }
  const std::vector<std::string>& calls() const { return calls_; }
  std::vector<std::int32_t> eventCodes() const {
    std::vector<std::int32_t> codes;
    for (const RecordedEvent& event : reporter_->events()) codes.push_back(event.code);
    return codes;
  }
  std::string boxes() const { return environment_.boxes(); }

 private:
  RunEnvironment environment_;
  TempFolder folder_;
  const std::string helperFolder_ = folder_.file("helper");
  const std::string temporary_ = folder_.file("tmp");
  TestSigningKey key_;
  std::optional<StandInInstaller> installer_;
  InstallHelper::Options options_;
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::vector<std::string> calls_;
  std::vector<std::string> started_;
};

// Programs that cannot be ended do not stop a first installation, but its folder is still checked:
// an installer is never started into a folder without the room for it.
TEST(InstallHelper, AFirstInstallationWhoseProgramsFailToEndStillChecksItsFolder) {
  const std::string endingBox = std::string(InstallHelper::kUnexpectedErrorText) + "\n\n Access is denied.";
  struct Case {
    const char* what;
    std::uint64_t freeBytes;
    bool starts;
    std::vector<std::int32_t> events;
    std::string boxes;
  };
  const Case cases[] = {
      {"room enough", kMinimumFreeBytes + 1, true, {4, 5}, platform::messageBoxLine(endingBox)},
      {"too little room", kMinimumFreeBytes, false, {4, 5, 5},
       platform::messageBoxLine(endingBox) + platform::messageBoxLine(kNotEnoughSpaceText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FirstInstallation run(true, c.freeBytes, true);
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.calls(), std::vector<std::string>{"end TessarinWatchdog.exe"});
    EXPECT_EQ(run.started(), c.starts ? std::vector<std::string>{run.installerBytes()} : std::vector<std::string>{});
    EXPECT_EQ(run.eventCodes(), c.events);
    EXPECT_EQ(run.boxes(), c.boxes);
  }
}

// A missing installer is never started by its path, where a file put there meanwhile would run
// unchecked: the run fails as a start of the missing file would.
TEST(InstallHelper, AMissingInstallerIsNeverStartedByItsPath) {
  FirstInstallation run(false, kMinimumFreeBytes + 1, false);
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.calls(),
            (std::vector<std::string>{"end TessarinWatchdog.exe", "end TessarinUser.exe", "end TessarinClient.exe"}));
  EXPECT_TRUE(run.started().empty());
  EXPECT_EQ(run.eventCodes(), (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(run.boxes(), platform::messageBoxLine(std::string(InstallHelper::kUnexpectedErrorText) +
                                                  "\n\n Could not open process \"" + run.installerPath() +
                                                  "\" with args \"\". Windows Error: 2"));
}

}  // namespace
