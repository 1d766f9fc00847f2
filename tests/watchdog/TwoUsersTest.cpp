// Two users on one machine, each with the real TessarinClient.exe and TessarinWatchdog.exe in an
// application folder of their own and the same configured api-port: the first user's client takes that
// port, the second user's finds it held by another user's program and listens on a port of its own,
// and each user's watchdog finds its own client through its own application folder and holds its
// session there. Run as root, which gives each user's programs a uid of this test's own (setgid and
// setuid before exec); as anyone else the test is skipped. Every program is ended by its process id.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/ClientProcess.h"
#include "common/AppEnvironment.h"
#include "modules/LocalLinkPort.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// One user's home and application folder (owned by that user), the copies of the two programs there,
// and the processes started from them.
class UserInstallation {
 public:
  UserInstallation(const TempFolder& root, const std::string& name, std::uint32_t uid, std::uint16_t apiPort)
      : uid_(uid), home_(root.file(name)), app_(home_ + "/app") {
    std::filesystem::create_directories(app_);
    client_ = "TessarinClient-" + std::to_string(::getpid()) + "-" + name + ".exe";
    watchdog_ = "TessarinWatchdog-" + std::to_string(::getpid()) + "-" + name + ".exe";
    std::filesystem::copy_file(TESSARIN_CLIENT_PROGRAM, app_ + "/" + client_);
    std::filesystem::copy_file(TESSARIN_WATCHDOG_PROGRAM, app_ + "/" + watchdog_);
    std::ofstream(app_ + "/TessarinClient.json")
        << "{\"api-port\": " << apiPort << ", \"log-level\": \"debug\"}";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_))
      (void)::chown(entry.path().c_str(), uid, uid);
    (void)::chown(home_.c_str(), uid, uid);
    ::chmod(app_.c_str(), 0700);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      bool ours = false;
      for (const char* name : {"HOME=", "XDG_", "TESSARIN_", "APPDATA=", "TECL_"}) ours = ours || text.rfind(name, 0) == 0;
      if (!ours) environment_.push_back(text);
    }
    for (const std::string& entry :
         {"HOME=" + home_, "TESSARIN_KEY_FILE=" + home_ + "/installation.keys",
          "TESSARIN_MESSAGEBOX_LOG=" + home_ + "/boxes.log", "TESSARIN_PROGRAM_NAMES=client=" + client_,
          std::string("TECL_NETBIOS_FALLBACK=off"), std::string("TECL_HOST_DISCOVERY=off")})
      environment_.push_back(entry);
  }
  ~UserInstallation() {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  UserInstallation(const UserInstallation&) = delete;
  UserInstallation& operator=(const UserInstallation&) = delete;

  void startClient() { start(client_); }
  void startWatchdog() { start(watchdog_); }
  // The port the client published, 0 while none.
  std::uint16_t publishedPort() const {
    return link_port::parse(client_test::readFile(app_ + "/" + link_port::kFileName));
  }
  std::string clientLog() const { return logText("Logs/TessarinClient.log"); }
  std::string watchdogLog() const { return logText("Logs/TessarinWatchdog.log"); }

 private:
  void start(const std::string& program) {
    const pid_t pid = spawnAsUser(uid_, {app_ + "/" + program}, &environment_);
    ASSERT_GT(pid, 0);
    started_.push_back(pid);
  }
  // Every file of the log folder whose name begins like `name` (a rotated log has a date in it).
  std::string logText(const std::string& name) const {
    const std::filesystem::path wanted(app_ + "/" + name);
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(wanted.parent_path(), error))
      if (entry.path().filename().string().rfind(wanted.stem().string(), 0) == 0)
        text += client_test::readFile(entry.path().string());
    return text;
  }

  std::uint32_t uid_;
  std::string home_;
  std::string app_;
  std::string client_;
  std::string watchdog_;
  std::vector<std::string> environment_;
  std::vector<pid_t> started_;
};

TEST(TwoUsers, EachUsersWatchdogFindsItsOwnClientBesideAnotherUsersOnTheSamePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "two users need root to start their programs";
  TempFolder root;
  ::chmod(root.path().c_str(), 0755);
  std::uint16_t apiPort = 0;
  ::close(listenLoopback(1, apiPort));
  // Two uids of this test's own, different for each test process.
  const std::uint32_t first = 200000 + static_cast<std::uint32_t>(::getpid() % 50000) * 2;
  UserInstallation one(root, "one", first, apiPort);
  UserInstallation two(root, "two", first + 1, apiPort);

  one.startClient();
  ASSERT_TRUE(pollUntil([&] { return one.publishedPort() == apiPort; }, 60s)) << one.clientLog();
  two.startClient();
  ASSERT_TRUE(pollUntil([&] { return two.publishedPort() != 0; }, 60s)) << two.clientLog();
  EXPECT_NE(two.publishedPort(), apiPort);
  EXPECT_NE(two.clientLog().find("Port " + std::to_string(apiPort) +
                                 " on 127.0.0.1 is held by another user's program: listening on a port of this "
                                 "session's own (" + std::to_string(two.publishedPort()) + ")"),
            std::string::npos)
      << two.clientLog();

  one.startWatchdog();
  two.startWatchdog();
  const std::string session = "[WSWatchdogMessageDispatcher-INFO] Session established with TessarinClient";
  for (const UserInstallation* user : {&one, &two}) {
    ASSERT_TRUE(pollUntil([&] { return user->watchdogLog().find(session) != std::string::npos; }, 60s))
        << user->watchdogLog();
    EXPECT_EQ(user->watchdogLog().find("No TessarinClient of this installation runs"), std::string::npos);
  }
  // Each link stayed with its own client: one session, never a refused certificate.
  for (const UserInstallation* user : {&one, &two}) {
    const std::string log = user->watchdogLog();
    EXPECT_EQ(log.find(session), log.rfind(session)) << log;
    EXPECT_EQ(log.find("certificate verify failed"), std::string::npos) << log;
  }
}

}  // namespace
