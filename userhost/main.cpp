// TessarinUser.exe: the stand-in for the desktop user-interface program, which is not part of this
// system. It loads libTessarinUserLib.so from its own folder and drives it through the exported
// functions only (userlib_abi.h), in the order the user interface does (UserHost.h).
//
//   TessarinUser.exe [--manual] [--name NAME] [--controller-name NAME] [--bypass-injection]
//
//   --manual            no start-up steps: the commands on standard input drive everything
//   --name NAME         the log's name, Logs/NAME.log (default "TessarinUser")
//   --controller-name   the controller's logger (default "UserProcessController")
//   --bypass-injection  switch the page's file check off before initialize (honoured only by a
//                       library built with the test hooks)
//
// Commands: one JSON object per line on standard input, each answered by one line on standard output.
// The environment variable TESSARIN_USER_HOST_JOURNAL names the journal file, which gets every line
// (steps, answers, reports, callbacks); TESSARIN_USER_HOST_SCRIPT the answers to the library's prompts
// (HostScript.h). SIGTERM, SIGINT or the command "quit" end it in order (UserHost::shutDown)
// with exit status 0; the end of standard input ends only the reading of commands. Exit status 1 when
// the library cannot be loaded, 2 for a bad command line.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "userhost/HostJournal.h"
#include "userhost/HostLibrary.h"
#include "userhost/HostScript.h"
#include "userhost/UserHost.h"

namespace {

constexpr const char* kUsage =
    "usage: TessarinUser.exe [--manual] [--name NAME] [--controller-name NAME] [--bypass-injection]\n";

std::string ownFolder() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw std::runtime_error(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
  std::string program(path, static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/'));
}

// Reads commands until "quit" or an ending signal; the end of input only stops the reading.
void serve(userhost::UserHost& host, int signals) {
  std::string pending;
  bool reading = true;
  for (;;) {
    pollfd ready[2] = {{signals, POLLIN, 0}, {reading ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[0].revents & POLLIN) return;
    if (ready[1].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reading = false;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!host.command(line)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  userhost::UserHost::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--manual") {
      options.manual = true;
    } else if (argument == "--bypass-injection") {
      options.byPassInjection = true;
    } else if (argument == "--name" && i + 1 < argc) {
      options.name = argv[++i];
    } else if (argument == "--controller-name" && i + 1 < argc) {
      options.controllerName = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Blocked before the library starts a thread, so every thread inherits the mask and the signals
  // reach only the descriptor below.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("signalfd");
    return 1;
  }
  try {
    options.script = userhost::HostScript::fromEnvironment();
    const char* journalFile = std::getenv("TESSARIN_USER_HOST_JOURNAL");
    userhost::HostJournal journal(journalFile ? journalFile : "");
    userhost::HostLibrary library(ownFolder() + "/libTessarinUserLib.so", [&journal](const userhost::Report& report) {
      journal.record(userhost::UserHost::reportLine(report));
    });
    userhost::UserHost host(library, journal, options);
    host.startUp();
    serve(host, signals);
    host.shutDown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TessarinUser.exe: %s\n", e.what());
    return 1;
  }
  return 0;
}
