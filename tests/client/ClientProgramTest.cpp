// The program TessarinClient.exe started in a temporary application folder, and its main routine
// in-process for the socket start-up failure; the version line's text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/ClientMain.h"
#include "client/ProductVersion.h"
#include "platform/SocketStartup.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of the program in a fresh folder, started there, stopped by a signal.
class ClientProcess {
 public:
  explicit ClientProcess(const TempFolder& folder) : program_(folder.file("TessarinClient.exe")) {
    std::filesystem::copy_file(TESSARIN_CLIENT_PROGRAM, program_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ClientProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string program_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

TEST(ClientProgram, LogsItsVersionAndFolderAndEndsCleanlyOnAStopRequest) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempFolder folder;
    const std::string log = folder.file("Logs/TessarinClient.log");
    ClientProcess client(folder);
    ASSERT_TRUE(pollUntil([&] { return readFile(log).find("Tessarin App Started") != std::string::npos; },
                          std::chrono::seconds(60)));
    client.signal(sig);
    EXPECT_EQ(client.wait(), 0);
    const std::string text = readFile(log);
    EXPECT_NE(text.find("[Main-INFO] TessarinClient Version " + client::readProductVersion("TessarinClient.exe") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Main-INFO] Detected executable path: " + folder.path() + "\n"), std::string::npos);
    const auto shutdown = text.find("Handle Shutdown Command");
    const auto terminated = text.find("[Main-INFO] Application terminated =====================");
    EXPECT_NE(shutdown, std::string::npos);
    EXPECT_NE(terminated, std::string::npos);
    EXPECT_LT(shutdown, terminated);
    EXPECT_TRUE(std::filesystem::exists(folder.file("TessarinClient.json")));  // the configuration was read
  }
}

TEST(ClientMain, AFailedSocketStartUpGivesOneErrorLineAndAFailureExit) {
  TempFolder folder;
  platform::setSocketStartupResultForTest(10091);
  client::ClientMainHooks hooks;
  hooks.executableFolder = [&] { return fileops::FilePath(folder.path()); };
  bool controllerMade = false;
  hooks.makeController = [&](const std::string&) {
    controllerMade = true;
    return std::unique_ptr<client::ProcessControllerServer>();
  };
  const int result = client::clientMain(hooks);
  platform::setSocketStartupResultForTest(std::nullopt);
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(controllerMade);
  const std::string text = readFile(folder.file("Logs/TessarinClient.log"));
  std::size_t errors = 0;
  for (std::size_t at = text.find("-ERROR]"); at != std::string::npos; at = text.find("-ERROR]", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << text;
  EXPECT_NE(text.find("[Main-ERROR] Tessarin Client failed to handle error: Unable to send or receive http requests. "
                      "WASStartup failed with error: 10091\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TessarinClient Version"), std::string::npos);
}

TEST(ProductVersion, ThreeNumbersOfTheProductVersionOrTheDefault) {
  const struct {
    const char* version;
    const char* shown;
  } cases[] = {{"3.4.5.6", "3.4.5"}, {"3.4.5", "3.4.5"}, {"7.2", "7.2.0"}, {"", "1.0.0.0"}, {"none", "1.0.0.0"}};
  for (const auto& c : cases) EXPECT_EQ(client::productVersionFrom(c.version), c.shown) << c.version;
  EXPECT_EQ(client::readProductVersion("TessarinClient.exe"), client::productVersionFrom(TESSARIN_VERSION));
}

}  // namespace
