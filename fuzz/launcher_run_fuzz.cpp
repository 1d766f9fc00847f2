// The launcher's run as the program makes it (launcherMain, LauncherRun, InstallerArgHandler), driven
// by the input's command line, on an application folder of this target that holds the four programs,
// the configuration, the link's certificate files and sometimes a download in "Updates".
//
// Nothing of the run leaves the machine or starts a program: the application's processes are a
// stand-in that records what would be found, started and ended (its running state from the input);
// the installer's start records its arguments; analytics go to a recording reporter; the update
// server and the transfer client are closed ports on 127.0.0.1; the task store is the registry
// stand-in alone; the user's folders (HOME, XDG_*), the registry, key, lock and message-box files lie
// in this target's scratch folder. The hand-off's clock and pauses are virtual.
//
// Input: the form of the command line, then its arguments and the running state.
//   designed  options from the installer's, the watchdog's and the scheduled task's vocabulary and
//             plain words, then perhaps a "tesclient:" URL argument (after blanks, tabs and quotes, in
//             any letter case) whose text and the arguments after it are the input's, options among
//             them, and perhaps "msg=" with a secret of the page's;
//   raw       any arguments.
//
// Properties:
// - the run chooses one mode, and for a designed command line the one its options before the URL give
//   (an option given twice is no option; commit, then rollback, then uninstall; then autoRestart,
//   checkRunning, a browser request, the normal launch): a URL argument and what follows it never act
//   as options;
// - the installer command carried out is the one the command line names, with its install type on
//   the "MSI launched by: " line: commit reports 7, rollback of an install 6, uninstall 8, and no
//   other mode reports an install status;
// - the programs found, started and ended are exactly the mode's (uninstall ends the three and starts
//   none, restart ends them and starts them, the others start what is missing);
// - no installer is started: no update can pass its checks here (its server does not answer), and a
//   download in "Updates" is gone after a normal launch;
// - nothing is written outside the application folder and the user's folders, and nothing outside
//   the application folder is deleted (uninstall deletes the folder it runs from, nothing else);
// - the run's log has one entry per line and never the page's request.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/AppEnvironment.h"
#include "common/IProcessFinder.h"
#include "common/IProcessManipulator.h"
#include "fuzz/FuzzSupport.h"
#include "http/InstallStatusCode.h"
#include "launcher/LauncherMain.h"
#include "platform/CommandLine.h"
#include "platform/RegistryStore.h"
#include "platform/TaskSchedulerStore.h"
#include "platform/Utf16Codec.h"
#include "platform/VerifiedProgramCopy.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/RecordingReporter.h"
#include "tests/support/TestCertificate.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "Pw4-page-secret-Pw4";
const ProgramNames kNames;

// The application's three programs: which run, and what the run did to them, in order.
struct Programs {
  std::mutex mutex;
  bool running[3] = {false, false, false};
  std::vector<std::string> done;
  int index(const fileops::FilePath& name) const {
    const std::string text = name.getUtf8String();
    if (text == kNames.client) return 0;
    if (text == kNames.user) return 1;
    if (text == kNames.watchdog) return 2;
    return -1;
  }
  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(what);
  }
};
Programs g_programs;

class StandInManipulator : public IProcessManipulator {
 public:
  void terminate(const fileops::FilePath& name) override {
    const int i = g_programs.index(name);
    FUZZ_CHECK(i >= 0);
    g_programs.running[i] = false;
    g_programs.record("end " + name.getUtf8String());
  }
  void launchApp(const std::string& arguments) override { g_programs.record("launcher " + arguments); }
  void launchClient() override { start(0, kNames.client); }
  void launchUser() override { start(1, kNames.user); }
  void launchWatchdog() override { start(2, kNames.watchdog); }

 private:
  static void start(int i, const std::string& name) {
    if (g_programs.running[i]) return;
    g_programs.running[i] = true;
    g_programs.record("start " + name);
  }
};

class StandInFinder : public IProcessFinder {
 public:
  bool isRunning(const fileops::FilePath& name) override {
    const int i = g_programs.index(name);
    FUZZ_CHECK(i >= 0);
    return g_programs.running[i];
  }
  std::vector<std::uint32_t> findProcessIds(const fileops::FilePath& name) override {
    return isRunning(name) ? std::vector<std::uint32_t>{4242} : std::vector<std::uint32_t>{};
  }
};

const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

const fuzz::Scratch& scratch() { return fuzz::Scratch::get(); }
std::string app() { return scratch().file("app"); }

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The folder as an install leaves it, afresh for every input.
void prepareApplicationFolder() {
  std::error_code ignored;
  fs::remove_all(app(), ignored);
  fs::create_directories(app());
  for (const std::string& program : {kNames.app, kNames.client, kNames.user, kNames.watchdog})
    writeFile(app() + "/" + program, "#!/bin/false\n");
  writeFile(app() + "/clienticon.ico", "icon");
  const std::string port = std::to_string(closedLoopbackPort());
  writeFile(app() + "/TessarinClient.json", "{\"api-port\": " + port + ", \"update-url\": \"127.0.0.1:" + port +
                                                "\", \"rest-server\": \"127.0.0.1:" + port +
                                                "\", \"ack-timeout\": 1000, \"log-level\": \"debug\"}\n");
  const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(fileops::FilePath(app()));
  static const std::string sealedCertificate = [&] {
    link_test::writeSealed(environment->getCertFile(), linkCertificate().certificatePem);
    std::ifstream in(environment->getCertFile().getUtf8String(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  static const std::string sealedKey = [&] {
    link_test::writeSealed(environment->getKeyFile(), linkCertificate().keyPem);
    std::ifstream in(environment->getKeyFile().getUtf8String(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  writeFile(environment->getCertFile().getUtf8String(), sealedCertificate);
  writeFile(environment->getKeyFile().getUtf8String(), sealedKey);
}

std::string word(FuzzedDataProvider& input, std::size_t most) {
  std::string text = input.ConsumeRandomLengthString(most);
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
             text.end());
  return text.empty() ? "x" : text;
}

// The options before the URL, in order, and what the parser's map holds of them: an option given a
// second time is an error that keeps what was stored before it (the first occurrence of each option
// up to there).
struct Options {
  std::vector<std::pair<std::string, std::string>> given;  // name, value
  std::map<std::string, std::string> held() const {
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : given) {
      if (map.count(name) != 0) break;
      map[name] = value;
    }
    return map;
  }
};

enum Mode { kInstaller, kRestart, kCheck, kBrowser, kNormal };
const char* const kModeLines[] = {"Launched by installer", "Got restart command", "Checking if all App processes are still running",
                                  "Launched from browser", "Normal launch"};

// The entries of the run's log whose logger is "Main" and whose message is `message` (exactly), or
// starts with it when `prefix`. An entry reads "<date> <time> <thread>  TessarinApp[<pid>] [<logger>-
// <level>] <message>": what a line quotes comes after its tag.
std::size_t mainEntries(const std::string& log, const std::string& message, bool prefix = false) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const std::size_t tag = line.find("] [");
    if (tag == std::string::npos || line.compare(tag + 3, 5, "Main-") != 0) continue;
    const std::size_t close = line.find("] ", tag + 3);
    if (close == std::string::npos) continue;
    const std::string text = line.substr(close + 2);
    n += (prefix ? text.compare(0, message.size(), message) == 0 : text == message) ? 1 : 0;
  }
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The log's and the hand-off's threads keep memory from one input to the next.
  fuzz::addLibFuzzerOptions(argc, argv, {"-detect_leaks=0", "-entropic=0"});
  const std::string root = scratch().file("");
  ::setenv("TESSARIN_KEY_FILE", scratch().file("installation.keys").c_str(), 1);
  ::setenv("TESSARIN_REGISTRY_FILE", scratch().file("registry.json").c_str(), 1);
  ::setenv("TESSARIN_MESSAGEBOX_LOG", scratch().file("boxes.log").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", scratch().file("run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", scratch().file("config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", scratch().file("data").c_str(), 1);
  ::setenv("HOME", scratch().file("home").c_str(), 1);
  for (const char* name : {"APPDATA", "USERPROFILE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", kProgramNamesVariable})
    ::unsetenv(name);
  for (const char* folder : {"run", "config", "data", "home"}) fs::create_directories(scratch().file(folder));
  writeFile(scratch().file("outside/keep.txt"), "not the application's");
  closedLoopbackPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  prepareApplicationFolder();
  // (Rare: the refused fetch of the update information costs a third of a second.)
  const bool download = input.ConsumeIntegralInRange<int>(0, 7) == 7;
  if (download)
    writeFile(app() + "/Updates/" + (input.ConsumeBool() ? "TessarinApp_Installer_99.0.exe" : word(input, 40)),
              input.ConsumeRandomLengthString(64));
  {
    std::lock_guard<std::mutex> lock(g_programs.mutex);
    g_programs.done.clear();
    for (bool& running : g_programs.running) running = input.ConsumeBool();
  }
  const bool wasRunning[3] = {g_programs.running[0], g_programs.running[1], g_programs.running[2]};

  const bool designed = input.ConsumeIntegralInRange<int>(0, 3) != 0;
  std::vector<std::string> arguments;
  Options options;
  if (designed) {
    static const char* const leaders[] = {" ", "\t", "\"", "\\\""};
    for (int n = input.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
      const int choice = input.ConsumeIntegralInRange<int>(0, 7);
      if (choice == 7) {
        arguments.push_back(word(input, 12));  // a plain word, passed over
        continue;
      }
      static const char* const names[] = {"commit", "commit", "rollback", "rollback", "uninstall", "autoRestart",
                                          "checkRunning"};
      std::string value;
      std::string argument = std::string("--") + names[choice];
      if (choice == 1 || choice == 3) {
        value = input.ConsumeBool() ? "fullExeInstall" : word(input, 12);
        argument += "=" + value;
      } else if (choice == 0 || choice == 2) {
        value = "msiInstall";
      }
      arguments.push_back(argument);
      options.given.emplace_back(names[choice], value);
    }
    if (input.ConsumeBool()) {
      std::string url;
      for (int n = input.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
        url += leaders[input.ConsumeIntegralInRange<int>(0, 3)];
      std::string scheme = "tesclient:";
      for (char& c : scheme)
        if (c >= 'a' && c <= 'z' && input.ConsumeBool()) c = static_cast<char>(c - 'a' + 'A');
      url += scheme + input.ConsumeRandomLengthString(80);
      if (input.ConsumeBool()) url += " --uninstall --autoRestart --checkRunning --commit=x";
      arguments.push_back(url);
      for (int n = input.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        arguments.push_back(input.ConsumeRandomLengthString(40));
      if (input.ConsumeBool()) arguments.push_back("msg=" + std::string(kSecret) + input.ConsumeRandomLengthString(60));
    }
  } else {
    for (int n = input.ConsumeIntegralInRange<int>(0, 6); n > 0; --n)
      arguments.push_back(input.ConsumeRandomLengthString(60));
  }
  const std::string commandLine = platform::joinCommandLineArguments(arguments);
  const std::u16string wide = platform::utf8ToUtf16(commandLine);
  // The request: what follows the first "msg=" of the text as received.
  const std::size_t marker = wide.find(u"msg=");
  const std::u16string request = marker == std::u16string::npos ? u"" : wide.substr(marker + 4);
  // The planted secret is the page's only where it first stands inside the request: the input may also
  // put it into the URL's text or a plain argument before "msg=", which the launcher shows (escaped)
  // as it shows any argument.
  const std::size_t firstSecret = wide.find(platform::utf8ToUtf16(kSecret));
  const bool secretIsTheRequests =
      marker != std::u16string::npos && firstSecret != std::u16string::npos && firstSecret > marker;

  auto reporter = std::make_shared<RecordingReporter>();
  std::vector<std::vector<std::string>> installers;
  std::chrono::milliseconds now{0};
  LauncherMainHooks hooks;
  hooks.executableFolder = [] { return fileops::FilePath(app()); };
  hooks.programs = kNames;
  hooks.reporter = reporter;
  hooks.processManipulator = std::make_shared<StandInManipulator>();
  hooks.processFinder = std::make_shared<StandInFinder>();
  hooks.startInstaller = [&](platform::VerifiedProgramCopy&, const std::vector<std::string>& args) {
    installers.push_back(args);
    return 0;
  };
  hooks.taskStore = [] { return platform::TaskSchedulerStore(platform::RegistryStore()); };
  hooks.handOffTiming.now = [&] { return std::chrono::steady_clock::time_point() + now; };
  hooks.handOffTiming.sleep = [&](std::chrono::milliseconds pause) { now += pause; };
  hooks.handOffTiming.waitForAnswer = [&](AsyncTimer& timer, std::chrono::milliseconds limit) {
    now += limit;
    return timer.run(std::chrono::milliseconds(0));
  };

  FUZZ_CHECK(launcherMain(wide, hooks) == 0);

  // One mode, and for a designed command line the one its options before the URL give.
  const std::string log = readFile(app() + "/Logs/TessarinApp.log");
  const bool uninstalled = !fs::exists(app());
  std::vector<int> modes;
  for (int m = kInstaller; m <= kNormal; ++m)
    if (mainEntries(log, kModeLines[m], m == kRestart) > 0) modes.push_back(m);
  if (!uninstalled) {
    FUZZ_CHECK(modes.size() == 1);
    FUZZ_CHECK(mainEntries(log, "exiting") == 1);
    FUZZ_CHECK(mainEntries(log, "Launch failed", true) == 0);
  }
  const std::vector<RecordedEvent> events = reporter->events();
  // The install status events, as "<name>" (the plain form) or "<name>-msi" (the Windows Installer form).
  std::vector<std::string> statuses;
  for (const RecordedEvent& event : events) {
    if (event.byCode) statuses.push_back(installStatusName(event.code));
    else if (event.action.size() > 4 && event.action.compare(event.action.size() - 4, 4, "-msi") == 0)
      statuses.push_back(event.action);
  }

  std::vector<std::string> expected;
  const std::vector<std::string> endAll = {"end " + kNames.client, "end " + kNames.user, "end " + kNames.watchdog};
  const std::vector<std::string> startAll = {"start " + kNames.client, "start " + kNames.user, "start " + kNames.watchdog};
  auto launchMissing = [&](const bool* running) {
    const int n = running[0] + running[1] + running[2];
    if (n == 3) return;
    if (n > 0) expected.insert(expected.end(), endAll.begin(), endAll.end());
    expected.insert(expected.end(), startAll.begin(), startAll.end());
  };
  if (designed) {
    const std::map<std::string, std::string> held = options.held();
    const bool commit = held.count("commit") != 0, rollback = held.count("rollback") != 0,
               uninstall = held.count("uninstall") != 0;
    Mode mode = kNormal;
    if (commit || rollback || uninstall) mode = kInstaller;
    else if (held.count("autoRestart") != 0) mode = kRestart;
    else if (held.count("checkRunning") != 0) mode = kCheck;
    else if (!request.empty()) mode = kBrowser;
    if (mode != kInstaller || commit || rollback) {
      FUZZ_CHECK(!uninstalled);
      // (What a finding ran, beside its input.)
      if (modes != std::vector<int>{mode})
        std::fprintf(stderr, "command line: %s\nexpected mode: %s\n", commandLine.c_str(), kModeLines[mode]);
      FUZZ_CHECK(modes == std::vector<int>{mode});
    }
    if (mode == kInstaller) {
      const std::string command = commit ? "commit" : rollback ? "rollback" : "uninstall";
      const std::string type = command == "uninstall" ? "" : held.at(command);
      // (7, 6, 8: no update backup folder exists, so every commit and rollback is of an install.)
      const std::int32_t code = commit ? 7 : rollback ? 6 : 8;
      const std::string status = installStatusName(code) + (type == "msiInstall" ? "-msi" : "");
      FUZZ_CHECK(statuses == std::vector<std::string>{status});
      if (!uninstalled) FUZZ_CHECK(mainEntries(log, "MSI launched by: " + type) == 1);
      if (command == "commit") launchMissing(wasRunning);
      if (command == "uninstall") expected = endAll;
      // A rollback of an install starts and ends nothing.
    } else {
      FUZZ_CHECK(statuses.empty());
      if (mode == kRestart) {
        expected = endAll;
        const bool none[3] = {false, false, false};
        launchMissing(none);
      } else {
        launchMissing(wasRunning);
      }
    }
    std::lock_guard<std::mutex> lock(g_programs.mutex);
    FUZZ_CHECK(g_programs.done == expected);
  }

  // No installer started; a download does not outlive a normal launch.
  FUZZ_CHECK(installers.empty());
  if (!uninstalled && download && modes == std::vector<int>{kNormal}) FUZZ_CHECK(!fs::exists(app() + "/Updates"));
  {
    std::lock_guard<std::mutex> lock(g_programs.mutex);
    for (const std::string& what : g_programs.done) FUZZ_CHECK(what.rfind("launcher ", 0) != 0);
  }

  // Nothing outside the application folder and the user's folders.
  FUZZ_CHECK(readFile(scratch().file("outside/keep.txt")) == "not the application's");
  for (const char* folder : {"run", "config", "data", "home"}) FUZZ_CHECK(fs::is_directory(scratch().file(folder)));
  const std::string root = scratch().file("");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    const std::string path = entry.path().string().substr(root.size());
    // (The registry's and the key file's writes go through files beside them, renamed into place.)
    const bool allowed = path.rfind("app/", 0) == 0 || path.rfind("config/", 0) == 0 || path.rfind("data/", 0) == 0 ||
                         path.rfind("run/", 0) == 0 || path.rfind("home/", 0) == 0 ||
                         path.rfind("registry.json", 0) == 0 || path.rfind("installation.keys", 0) == 0 ||
                         path == "outside/keep.txt";
    if (!allowed) std::fprintf(stderr, "written outside: %s\n", path.c_str());
    FUZZ_CHECK(allowed);
  }

  // One entry per line, and never the page's request.
  if (secretIsTheRequests) FUZZ_CHECK(log.find(kSecret) == std::string::npos);
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    // An entry starts with its date; the file's own header lines with "#".
    if (!((!line.empty() && line[0] == '#') || (line.size() >= 5 && line.compare(0, 2, "20") == 0 && line[4] == '-')))
      std::fprintf(stderr, "a broken entry: %s\nin:\n%s\n", line.c_str(), log.c_str());
    FUZZ_CHECK((!line.empty() && line[0] == '#') || (line.size() >= 5 && line.compare(0, 2, "20") == 0 && line[4] == '-'));
    at = end + 1;
  }
  return 0;
}
