// Launch to link: the real TessarinClient.exe and TessarinWatchdog.exe started at the same moment in a
// fresh application folder (as the launcher starts them), beside the user library's link connector
// (WSUserConnector, in this process) started then too. Each round prints, from the launch: when the
// client began to listen (its published port), when the user side's link was up, and when the
// watchdog's session stood in its log. "first launch" rounds have no certificate yet (the client makes
// it, as after an install); "later launch" rounds find it. The goal: every link up within 1 s of the
// launch, in every round; the designed retry alone gave 3.1 s for the user side and 6.1 s for the
// watchdog. Each kind ends with the medians and maxima, the load average is printed before and after
// (the figures stretch with the machine's load), and a program that ended by itself during its round
// is named with its exit status.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON -DTESSARIN_TESTS=ON
//   cmake --build build-bench --target bench_StartupLinkBench
//   build-bench/bench/bench_StartupLinkBench [rounds]      (5 of each kind by default)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/AppEnvironment.h"
#include "config/JsonConfig.h"
#include "modules/LocalLinkPort.h"
#include "modules/WSUserConnector.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PortConfig : JsonConfig {
  explicit PortConfig(std::uint16_t port) : JsonConfig(fileops::FilePath()), port(port) {}
  std::uint16_t getApiPort() const override { return port; }
  std::string getAnalyticsUrl() const override { return "http://127.0.0.1:9/analytics"; }
  std::uint16_t port;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t startProgram(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void endProgram(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double msSince(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

struct Round {
  double listen = -1, user = -1, watchdog = -1;
  std::string ended;  // the programs that ended by themselves, with their exit status
};

// "" while `pid` runs; else its name and how it ended.
std::string endedText(pid_t pid, const char* name) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return {};
  return std::string(" [") + name + (WIFEXITED(status) ? " exited " + std::to_string(WEXITSTATUS(status))
                                                       : " ended by signal " + std::to_string(WTERMSIG(status))) + "]";
}

std::string loadText() {
  double load[3] = {-1, -1, -1};
  if (::getloadavg(load, 3) < 1) return "load unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

// One launch in `folder` (the certificate kept from an earlier round when there is one).
Round launch(const TempFolder& folder, int index) {
  std::uint16_t port = 0;
  ::close(listenLoopback(1, port));
  std::ofstream(folder.file("TessarinClient.json")) << "{\"api-port\": " << port << ", \"log-level\": \"info\"}";
  const std::string client = "TessarinClient-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index) + ".exe";
  const std::string watchdog = "TessarinWatchdog-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index) + ".exe";
  std::filesystem::copy_file(TESSARIN_CLIENT_PROGRAM, folder.file(client), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(TESSARIN_WATCHDOG_PROGRAM, folder.file(watchdog),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(folder.file("Logs"));
  std::filesystem::remove(folder.file(link_port::kFileName));
  ::setenv("TESSARIN_PROGRAM_NAMES", ("client=" + client).c_str(), 1);

  const auto environment = AppEnvironment::create(fileops::FilePath(folder.path()));
  PortConfig config(port);
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  WSUserConnector connector(environment);
  std::atomic<bool> connected{false};
  Clock::time_point userAt{};
  connector.setConnectedCallback([&] {
    if (!connected.exchange(true)) userAt = Clock::now();
  });
  connector.initialize();

  Round round;
  const Clock::time_point start = Clock::now();
  const pid_t clientPid = startProgram(folder.file(client));
  const pid_t watchdogPid = startProgram(folder.file(watchdog));
  connector.start();
  const std::string session = "Session established with TessarinClient";
  while (Clock::now() - start < std::chrono::seconds(30) && (round.listen < 0 || round.watchdog < 0 || !connected)) {
    if (round.listen < 0 && link_port::read(*environment, 0) != 0) round.listen = msSince(start, Clock::now());
    if (round.watchdog < 0 && readFile(folder.file("Logs/TessarinWatchdog.log")).find(session) != std::string::npos)
      round.watchdog = msSince(start, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (connected) round.user = msSince(start, userAt);
  round.ended = endedText(clientPid, "client") + endedText(watchdogPid, "watchdog");
  connector.stop();
  connector.cleanup();
  endProgram(watchdogPid);
  endProgram(clientPid);
  ServiceContainer::clear();
  std::filesystem::remove(folder.file(client));
  std::filesystem::remove(folder.file(watchdog));
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// The largest, -1 when a round had none (not within 30 s).
double maximum(const std::vector<double>& values) {
  if (values.empty() || std::find(values.begin(), values.end(), -1.0) != values.end()) return -1;
  return *std::max_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  TempFolder keys;
  ::setenv("TESSARIN_KEY_FILE", keys.file("installation.keys").c_str(), 1);
  ::setenv("TECL_NETBIOS_FALLBACK", "off", 1);
  ::setenv("TECL_HOST_DISCOVERY", "off", 1);
  std::printf("launch to link, ms (%d rounds of each kind; -1: not within 30 s); goal: every link within 1000 ms; %s\n",
              rounds, loadText().c_str());
  int failures = 0;
  for (const bool first : {true, false}) {
    std::vector<double> listen, user, watchdog;
    TempFolder kept;  // the later launches share one folder, whose certificate the first made
    if (!first) launch(kept, 1000);
    for (int i = 0; i < rounds; ++i) {
      TempFolder fresh;
      const Round round = launch(first ? fresh : kept, (first ? 0 : 100) + i + 1);
      listen.push_back(round.listen);
      user.push_back(round.user);
      watchdog.push_back(round.watchdog);
      std::printf("  %s round %d: client listens %7.0f  user link %7.0f  watchdog session %7.0f%s\n",
                  first ? "first launch" : "later launch", i + 1, round.listen, round.user, round.watchdog,
                  round.ended.c_str());
      if (round.user < 0 || round.watchdog < 0 || round.user > 1000 || round.watchdog > 1000) ++failures;
    }
    std::printf("%s: medians client listens %.0f, user link %.0f, watchdog session %.0f (user link %.0f, watchdog "
                "%.0f after the client listened); maxima %.0f, %.0f, %.0f\n",
                first ? "first launch" : "later launch", median(listen), median(user), median(watchdog),
                median(user) - median(listen), median(watchdog) - median(listen), maximum(listen), maximum(user),
                maximum(watchdog));
  }
  std::printf("%d of %d round(s) with a link later than 1000 ms; %s\n", failures, 2 * rounds, loadText().c_str());
  return 0;
}
