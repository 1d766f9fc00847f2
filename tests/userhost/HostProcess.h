#pragma once
// The stand-in host TessarinUser.exe as its tests run it: copied with the user library into a fresh
// application folder whose name holds a non-ASCII letter, under a name of this run's own, with a
// configuration whose local-link port nobody listens on and the keys, registry and XDG folders of the
// test. Commands go to its standard input; each answer line is read back from its standard output (a
// host that does not answer within the safety deadline is killed and the test fails). Ended by its
// process id: a signal, a "quit", or SIGKILL at destruction.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace userhost_test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Json::Value parseLine(const std::string& line) {
  Json::Value value;
  std::istringstream in(line);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) value = Json::Value("unreadable: " + line);
  return value;
}

// What a test adds to a host's run: further "NAME=value" entries of its environment, the local-link port
// (0: one nobody listens on), files written into the application folder before the start, and the
// library to load (empty: the tests' variant, TESSARIN_USERLIB).
struct HostExtras {
  std::vector<std::string> environment;
  std::uint16_t apiPort = 0;
  std::function<void(const std::string& folder)> prepare;
  std::string library;
};

class HostProcess {
 public:
  static constexpr std::chrono::seconds kDeadline{120};

  // settings: further members of TessarinClient.json, as JSON text.
  HostProcess(const std::vector<std::string>& arguments, const std::string& settings, HostExtras extras = HostExtras())
      : folder_(temp_.file("t\u00ebst app")), program_(folder_ + "/" + ownName()), environment_(std::move(extras.environment)) {
    std::signal(SIGPIPE, SIG_IGN);  // a host that ended makes the next command fail, not this program
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(TESSARIN_USER_HOST, program_);
    std::filesystem::copy_file(extras.library.empty() ? std::string(TESSARIN_USERLIB) : extras.library,
                               folder_ + "/libTessarinUserLib.so");
    std::uint16_t port = extras.apiPort;
    if (port == 0) ::close(listenLoopback(1, port));
    std::ofstream(folder_ + "/TessarinClient.json")
        << "{\"api-port\": " << port << (settings.empty() ? "" : ", " + settings) << "}";
    if (extras.prepare) extras.prepare(folder_);
    start(arguments);
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (toHost_ >= 0) ::close(toHost_);
    if (fromHost_ >= 0) ::close(fromHost_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // "TessarinUser-<this test program's id>-<count>.exe".
  static std::string ownName() {
    static std::atomic<int> made{0};
    return "TessarinUser-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".exe";
  }

  const std::string& folder() const { return folder_; }
  std::string logText(const std::string& name = "TessarinUser") const {
    return readFile(folder_ + "/Logs/" + name + ".log");
  }
  const std::string& journalFile() const { return journal_; }
  std::vector<Json::Value> journal() const {
    std::vector<Json::Value> lines;
    std::istringstream in(readFile(journal_));
    for (std::string line; std::getline(in, line);) lines.push_back(parseLine(line));
    return lines;
  }

  // Sends one command and returns its answer ({"error": ...} when none came).
  Json::Value send(const Json::Value& command) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    const std::string line = Json::writeString(builder, command) + "\n";
    if (::write(toHost_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return error("the host's input is closed");
    return readAnswer();
  }
  Json::Value call(const std::string& name) {
    Json::Value command(Json::objectValue);
    command["call"] = name;
    return send(command);
  }
  template <typename Value>
  Json::Value call(const std::string& name, const char* argument, const Value& value) {
    Json::Value command(Json::objectValue);
    command["call"] = name;
    command[argument] = Json::Value(value);
    return send(command);
  }

  void signal(int sig) { ::kill(pid_, sig); }
  // The host's process id (-1 once it ended): a test reads what the host holds under /proc/<pid>.
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  static Json::Value error(const std::string& text) {
    Json::Value failed(Json::objectValue);
    failed["error"] = text;
    return failed;
  }

  void start(const std::vector<std::string>& arguments) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    journal_ = temp_.file("journal.jsonl");
    const char* keys = std::getenv("TESSARIN_KEY_FILE");
    std::vector<std::string> settings = {
        "TESSARIN_USER_HOST_JOURNAL=" + journal_,
        "TESSARIN_KEY_FILE=" + (keys && *keys ? std::string(keys) : temp_.file("installation.keys")),
        "TESSARIN_REGISTRY_FILE=" + temp_.file("registry.json"),
        "XDG_CONFIG_HOME=" + temp_.file("config"),
        "XDG_DATA_HOME=" + temp_.file("data"),
        "TECL_NETBIOS_FALLBACK=off",
        "TECL_HOST_DISCOVERY=off"};
    settings.insert(settings.end(), environment_.begin(), environment_.end());
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string name(*entry, std::strchr(*entry, '=') ? std::strchr(*entry, '=') - *entry : 0);
      bool replaced = false;
      for (const std::string& setting : settings) replaced |= setting.compare(0, name.size() + 1, name + "=") == 0;
      if (!replaced) environment.push_back(*entry);
    }
    for (std::string& setting : settings) environment.push_back(setting.data());
    environment.push_back(nullptr);
    std::vector<std::string> texts = {program_};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    const std::string errors = temp_.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environment.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    toHost_ = input[1];
    fromHost_ = output[0];
  }

  Json::Value readAnswer() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return parseLine(line);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fromHost_, POLLIN, 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        ::kill(pid_, SIGKILL);
        return error("the host did not answer");
      }
      char buffer[4096];
      const ssize_t n = ::read(fromHost_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error("the host ended: " + readFile(temp_.file("stderr.txt")));
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  TempFolder temp_;
  std::string folder_;
  std::string program_;
  std::string journal_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  int status_ = -1;
  int toHost_ = -1;
  int fromHost_ = -1;
  std::string pending_;
};

}  // namespace userhost_test
