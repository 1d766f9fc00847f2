#pragma once
// The program TessarinClient.exe as the client's black-box tests start it: a copy in a fresh
// application folder under a name of this run's own (so that nothing that looks for the client's name
// on the machine finds it, and this test finds no other), started there, ended by a signal to its
// process id, a command over the local link or SIGKILL at destruction. Its local server gets a free
// port and (unless the test asks for a first start) a certificate made before the start, so it
// repairs (and reports) nothing; the installation's keys are a file of the test process, which the
// program inherits, and so are the engine's switches that keep every name look-up on this machine.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/WSCertGenerator.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempFolder.h"

namespace client_test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ClientProcess {
 public:
  // settings: further members of TessarinClient.json, as JSON text ("" or `"log-level": "debug"`).
  // A start without a certificate made beforehand is the first start after an install: the program
  // makes its pair.
  enum class Certificate { MadeBeforehand, None };
  explicit ClientProcess(const TempFolder& folder, const std::string& settings = "",
                         Certificate certificate = Certificate::MadeBeforehand)
      : program_(folder.file(ownName())) {
    link_test::useTestInstallationKeys();
    ::setenv("TECL_NETBIOS_FALLBACK", "off", 0);
    ::setenv("TECL_HOST_DISCOVERY", "off", 0);
    ::close(listenLoopback(1, port_));
    folder.write("TessarinClient.json",
                 "{\"api-port\": " + std::to_string(port_) + (settings.empty() ? "" : ", " + settings) + "}");
    if (certificate == Certificate::MadeBeforehand)
      client::WSCertGenerator(fileops::FilePath(folder.path())).createCertificates();
    std::filesystem::copy_file(TESSARIN_CLIENT_PROGRAM, program_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // "TessarinClient-<this test program's id>-<count>.exe".
  static std::string ownName() {
    static std::atomic<int> made{0};
    return "TessarinClient-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".exe";
  }

  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The copy's file name ("TessarinClient-...exe").
  std::string programName() const { return std::filesystem::path(program_).filename().string(); }
  std::uint16_t port() const { return port_; }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string program_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace client_test
