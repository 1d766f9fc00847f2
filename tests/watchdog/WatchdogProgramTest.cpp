// The program TessarinWatchdog.exe beside the real TessarinClient.exe in a temporary application folder
// (copies under names of this run's own, ended by process id): the session, the user's shutdown that
// ends the watchdog without starting anything, the lost link, and the message box of a failure before
// the log runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/AppEnvironment.h"
#include "tests/client/ClientProcess.h"
#include "tests/client/LinkPeer.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using client_test::ClientProcess;
using client_test::readFile;

// The watchdog program copied into `folder` under a name of its own and started there, with the
// message box log in the folder; killed at destruction when it is still running.
class WatchdogProcess {
 public:
  // `programNames`: the TESSARIN_PROGRAM_NAMES it is given (none when empty). `program`: the build's
  // file to copy (the tests' variant by default). `errors`: the file its standard error goes to (the
  // test's own when empty).
  explicit WatchdogProcess(const TempFolder& folder, const std::string& programNames = "",
                           const std::string& program = TESSARIN_WATCHDOG_PROGRAM, const std::string& errors = "")
      : program_(folder.file(ownName())) {
    std::filesystem::copy_file(program, program_);
    const int errorFd = errors.empty() ? -1 : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Prepared before the fork: the child of a threaded process only execs.
    std::vector<std::string> entries{"TESSARIN_MESSAGEBOX_LOG=" + folder.file("boxes.log")};
    if (!programNames.empty()) entries.push_back("TESSARIN_PROGRAM_NAMES=" + programNames);
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::string(*entry).rfind("TESSARIN_MESSAGEBOX_LOG=", 0) != 0 &&
          std::string(*entry).rfind("TESSARIN_PROGRAM_NAMES=", 0) != 0)
        environment.push_back(*entry);
    for (std::string& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    char* arguments[] = {program_.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
      ::execve(program_.c_str(), arguments, environment.data());
      ::_exit(127);
    }
    if (errorFd >= 0) ::close(errorFd);
  }
  ~WatchdogProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WatchdogProcess(const WatchdogProcess&) = delete;
  WatchdogProcess& operator=(const WatchdogProcess&) = delete;

  static std::string ownName() {
    static std::atomic<int> made{0};
    return "TessarinWatchdog-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".exe";
  }
  // The exit code once the program has ended within `limit`; -1 when it did not end normally, -2 when
  // it still runs.
  int waitForExit(std::chrono::milliseconds limit = 60s) {
    int status = 0;
    const bool ended = pollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -2;
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  std::string program_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class WatchdogProgram : public ::testing::Test {
 protected:
  // The client, ready to serve, with a user process's session.
  void startClient() {
    client_ = std::make_unique<ClientProcess>(folder_, "\"log-level\": \"debug\"");
    user_ = std::make_unique<link_test::LinkPeer>(AppEnvironment::create(fileops::FilePath(folder_.path())),
                                                  client_->port());
    ASSERT_TRUE(pollUntil([&] { return user_->connect(); }, 60s)) << "the client's local server never served";
    user_->beginSession("TessarinUser");
    user_->start();
    ASSERT_TRUE(user_->waitSession());
  }
  // The folder as the program sees its own (symbolic links resolved).
  std::string realFolder() const { return std::filesystem::canonical(folder_.path()).string(); }
  std::string watchdogLog() const { return readFile(folder_.file("Logs/TessarinWatchdog.log")); }
  bool waitLog(const std::string& part) {
    return pollUntil([&] { return watchdogLog().find(part) != std::string::npos; }, 60s);
  }

  TempFolder folder_;
  std::unique_ptr<ClientProcess> client_;
  std::unique_ptr<link_test::LinkPeer> user_;
};

TEST_F(WatchdogProgram, HoldsASessionAndEndsWithoutStartingAnythingWhenTheUserShutsDown) {
  startClient();
  WatchdogProcess watchdog(folder_, "client=" + client_->programName());
  ASSERT_TRUE(waitLog("[WSWatchdogMessageDispatcher-INFO] Session established with TessarinClient")) << watchdogLog();
  EXPECT_NE(watchdogLog().find("[WatchdogApp-INFO] Started TessarinWatchdog, version: "), std::string::npos);
  EXPECT_NE(watchdogLog().find("[Main-INFO] Detected executable path: " + realFolder()), std::string::npos);

  const auto answer = user_->request("shutdown", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getStatus(), "ok");
  EXPECT_EQ(watchdog.waitForExit(), 0) << watchdogLog();
  EXPECT_EQ(client_->wait(), 0);
  const std::string log = watchdogLog();
  EXPECT_NE(log.find("[WatchdogApp-INFO] Got quit event from the Tessarin App. Shutting down"), std::string::npos);
  EXPECT_NE(log.find("[Main-INFO] Exiting TessarinWatchdog"), std::string::npos);
  EXPECT_EQ(log.find("Starting TessarinApp"), std::string::npos) << log;
  EXPECT_EQ(log.find("Detected TessarinClient websocket connection closed"), std::string::npos) << log;
}

// The client ends without a word: the watchdog starts the launcher at once. Here there is none: the
// failure is logged and the start tried again on the watchdog's schedule, and the watchdog stays until
// it is told to end.
TEST_F(WatchdogProgram, ALostLinkStartsTheLauncherAndAFailedStartIsTriedAgain) {
  startClient();
  WatchdogProcess watchdog(folder_, "client=" + client_->programName());
  ASSERT_TRUE(waitLog("Session established with TessarinClient")) << watchdogLog();
  client_->signal(SIGKILL);
  const std::string failed = "[WatchdogApp-ERROR] Failed to launch TessarinApp. Could not open process \"" +
                             realFolder() + "/TessarinApp.exe" +
                             "\" with args \"--autoRestart\". Windows Error: 2. Trying again in 3 seconds";
  ASSERT_TRUE(pollUntil([&] { return countOf(watchdogLog(), failed) >= 2; }, 60s)) << watchdogLog();
  EXPECT_EQ(watchdog.waitForExit(0ms), -2) << watchdogLog();
  const std::string log = watchdogLog();
  EXPECT_NE(log.find("[WatchdogApp-INFO] Detected TessarinClient websocket connection closed"), std::string::npos);
  EXPECT_NE(log.find("[WatchdogApp-INFO] Starting TessarinApp and shutting down self"), std::string::npos);
  watchdog.signal(SIGTERM);
  EXPECT_EQ(watchdog.waitForExit(), 0) << watchdogLog();
}

// The client is killed 1 s after it was started beside the watchdog, before any link came up (it is
// stopped as soon as it runs its own program file, so it never answers the watchdog's handshake): only
// the watchdog's looks for a client of its installation (3 s, then 1 s) can see it gone, and the
// launcher is started within them. A restart through a lost link cannot stand in for that here.
TEST_F(WatchdogProgram, AClientKilledOneSecondAfterTheLaunchIsRestarted) {
  client_ = std::make_unique<ClientProcess>(folder_, "\"log-level\": \"debug\"");
  const std::string exe = "/proc/" + std::to_string(client_->pid()) + "/exe";
  const std::string program = std::filesystem::canonical(folder_.file(client_->programName())).string();
  ASSERT_TRUE(pollUntil([&] {
    std::error_code error;
    return std::filesystem::read_symlink(exe, error).string() == program;
  }, 60s)) << "the client never ran its program file";
  client_->signal(SIGSTOP);
  WatchdogProcess watchdog(folder_, "client=" + client_->programName());
  std::this_thread::sleep_for(1s);
  client_->signal(SIGKILL);
  EXPECT_EQ(client_->wait(), -1);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitLog("[WatchdogApp-INFO] Starting TessarinApp and shutting down self")) << watchdogLog();
  const auto restarted = std::chrono::steady_clock::now();
  const std::string log = watchdogLog();
  EXPECT_NE(log.find("[WatchdogApp-INFO] No TessarinClient of this installation runs"), std::string::npos) << log;
  EXPECT_EQ(log.find("Session established with TessarinClient"), std::string::npos) << log;
  EXPECT_EQ(log.find("Detected TessarinClient websocket connection closed"), std::string::npos) << log;
  // Three seconds and one, with room for a loaded machine.
  EXPECT_LT(restarted - killed, 4s + 3s);
  watchdog.signal(SIGTERM);
  EXPECT_EQ(watchdog.waitForExit(), 0) << watchdogLog();
}

// An installation whose programs carry names of their own: the launcher the watchdog starts is the
// one installed under its name (a stand-in that notes its arguments), never "TessarinApp.exe".
TEST_F(WatchdogProgram, ALostLinkStartsTheLauncherOfTheInstallationsOwnName) {
  const std::string launcher = "TessarinApp-" + std::to_string(::getpid()) + ".exe";
  folder_.write(launcher, "#!/bin/sh\necho \"$@\" >'" + folder_.file("launched.txt") + "'\n");
  std::filesystem::permissions(folder_.file(launcher), std::filesystem::perms::owner_all);
  startClient();
  WatchdogProcess watchdog(folder_, "app=" + launcher + ":client=" + client_->programName());
  ASSERT_TRUE(waitLog("Session established with TessarinClient")) << watchdogLog();
  client_->signal(SIGKILL);
  EXPECT_EQ(watchdog.waitForExit(), 0) << watchdogLog();
  ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(folder_.file("launched.txt")); }, 30s)) << watchdogLog();
  EXPECT_EQ(readFile(folder_.file("launched.txt")), "--autoRestart\n");
  EXPECT_EQ(watchdogLog().find("Failed to launch TessarinApp"), std::string::npos) << watchdogLog();
}

// "Logs" is a file: the log cannot start, so the failure goes to the message box and the exit code is
// not 0.
TEST_F(WatchdogProgram, AFailureBeforeTheLogRunsIsShownInTheMessageBox) {
  folder_.write("Logs", "not a folder");
  WatchdogProcess watchdog(folder_);
  const int code = watchdog.waitForExit();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -2);
  const std::string boxes = readFile(folder_.file("boxes.log"));
  EXPECT_EQ(boxes.rfind("Tessarin Watchdog failed to handle error. ", 0), 0u) << boxes;
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), '\n'), 1) << boxes;
}

// The shipped program carries no test hook: it reads no program names from the environment (a text
// that stops the tests' variant before its log is not even looked at) and writes its message boxes to
// standard error alone, whatever file TESSARIN_MESSAGEBOX_LOG names.
TEST_F(WatchdogProgram, TheShippedProgramReadsNoProgramNamesAndWritesNoMessageBoxFile) {
  struct Case {
    const char* name;
    std::string program;
    bool hooked;
  };
  for (const Case& c : {Case{"the tests' variant", TESSARIN_WATCHDOG_PROGRAM, true},
                        Case{"the shipped program", TESSARIN_SHIPPED_WATCHDOG_PROGRAM, false}}) {
    SCOPED_TRACE(c.name);
    {
      // Program names that are no names: the variant stops before its log, the shipped one goes on.
      TempFolder folder;
      WatchdogProcess watchdog(folder, "client=a/b.exe", c.program, folder.file("errors.txt"));
      if (c.hooked) {
        EXPECT_EQ(watchdog.waitForExit(), 1);
        EXPECT_NE(readFile(folder.file("boxes.log")).find("TESSARIN_PROGRAM_NAMES is not valid"), std::string::npos);
      } else {
        EXPECT_TRUE(pollUntil(
            [&] { return readFile(folder.file("Logs/TessarinWatchdog.log")).find("Started TessarinWatchdog") !=
                         std::string::npos; },
            60s))
            << readFile(folder.file("errors.txt"));
        EXPECT_EQ(readFile(folder.file("errors.txt")).find("TESSARIN_PROGRAM_NAMES"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(folder.file("boxes.log")));
      }
    }
    {
      // "Logs" is a file: the box, on standard error; in the file only for the variant.
      TempFolder folder;
      folder.write("Logs", "not a folder");
      WatchdogProcess watchdog(folder, "", c.program, folder.file("errors.txt"));
      const int code = watchdog.waitForExit();
      EXPECT_NE(code, 0);
      EXPECT_NE(code, -2);
      const std::string box = readFile(folder.file("errors.txt"));
      EXPECT_EQ(box.rfind("Tessarin Watchdog failed to handle error. ", 0), 0u) << box;
      EXPECT_EQ(std::filesystem::exists(folder.file("boxes.log")), c.hooked);
      if (c.hooked) {
        EXPECT_EQ(readFile(folder.file("boxes.log")), box);
      }
    }
  }
}

}  // namespace
