#pragma once
// One user of a test that runs the real TessarinClient.exe and TessarinWatchdog.exe as users of its
// own (root only): a home and application folder owned by that user, the copies of the two programs
// there (named after the test process, so nothing else on the machine shares their names), their
// environment, and the processes started from them, each ended by its id when the object goes.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/LocalLinkPort.h"
#include "tests/client/ClientProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

extern char** environ;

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
    // The test's own installation keys, so that this process can read the certificate the client makes.
    std::filesystem::copy_file(std::getenv("TESSARIN_KEY_FILE"), home_ + "/installation.keys");
    source_ = home_ + "/upload-" + name + ".bin";
    std::ofstream(source_) << std::string(200000 + uid % 1000, name[0]);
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
  const std::string& app() const { return app_; }
  const std::string& home() const { return home_; }
  std::uint32_t uid() const { return uid_; }
  const std::string& source() const { return source_; }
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
  std::string source_;
  std::vector<std::string> environment_;
  std::vector<pid_t> started_;
};

