// The launcher's main routine in this process, on a temporary application folder: the process
// stand-in under names of this run's own as the three programs and the launcher (ended by process id),
// the test's own registry, task, key, lock and message-box files, an HTTPS update stand-in with a
// signing key of the test, and a secure websocket server of the tests as the transfer client.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/AppEnvironment.h"
#include "common/IProcessFinder.h"
#include "common/IProcessManipulator.h"
#include "common/TesAppLauncher.h"
#include "common/WinProcessManipulator.h"
#include "common/WinProtocolHandlerRegistration.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "launcher/LauncherMain.h"
#include "launcher/UpdateFileValidator.h"
#include "platform/CommandLine.h"
#include "platform/RegistryStore.h"
#include "platform/SingleInstanceLock.h"
#include "platform/TaskSchedulerStore.h"
#include "platform/Utf16Codec.h"
#include "platform/VerifiedProgramCopy.h"
#include "tests/common/StandIn.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/FileText.h"
#include "tests/support/JsonText.h"
#include "tests/support/PathServer.h"
#include "tests/support/ProcessTestRoot.h"
#include "tests/support/PollUntil.h"
#include "tests/support/RecordingReporter.h"
#include "tests/support/SameUserRewriter.h"
#include "tests/support/StandInInstaller.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestSigningKey.h"

namespace {

namespace fs = std::filesystem;
using fileops::FilePath;

constexpr const char* kInfoPath = "/tessarin_app/tessarin-app-info.xml";
const std::string kInstaller = "TessarinApp_Installer_99.0.exe";

using test_files::read;
using test_files::write;

const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

class LauncherMainTest : public ::testing::Test {
 protected:
  LauncherMainTest() {
    ::setenv("TESSARIN_REGISTRY_FILE", root_.file("registry.json").c_str(), 1);
    ::setenv("TESSARIN_MESSAGEBOX_LOG", root_.file("boxes.log").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root_.file("run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root_.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", root_.file("data").c_str(), 1);
    ::setenv("HOME", root_.file("home").c_str(), 1);
    for (const char* name : {"APPDATA", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(name);
    fs::create_directories(root_.file("run"));
    link_test::useTestInstallationKeys();
    programs_.installAll();
    write(app_ + "/clienticon.ico", "icon");
    const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(FilePath(app_));
    link_test::writeSealed(environment->getCertFile(), linkCertificate().certificatePem);
    link_test::writeSealed(environment->getKeyFile(), linkCertificate().keyPem);
    hooks_.executableFolder = [this] { return FilePath(app_); };
    hooks_.programs = programs_.names();
    hooks_.reporter = reporter_;
  }
  ~LauncherMainTest() override { stopAll(); }

  // The configuration: the update stand-in, the test's signing key, the transfer client's port, and
  // `extra` members.
  void writeConfig(const std::string& extra = "", const std::string& file = "TessarinClient.json") {
    Json::Value root;
    root["update-url"] = server_.hostAndPort();
    root["update-signing-key"] = key_.publicKeyPem();
    root["api-port"] = port_;
    write(app_ + "/" + file, root.toStyledString().substr(0, root.toStyledString().rfind('}')) +
                                 (extra.empty() ? "" : ", " + extra) + "}\n");
  }

  int launch(const std::vector<std::string>& arguments) {
    return launcherMain(platform::utf8ToUtf16(platform::joinCommandLineArguments(arguments)), hooks_);
  }

  TesAppLauncher processes() const { return TesAppLauncher(FilePath(app_), programs_.names()); }
  unsigned running() const { return processes().countRunning(); }
  void startAll() { processes().launchMissing(); }
  void stopAll() { processes().stopAll(); }
  std::optional<platform::ScheduledTaskDefinition> task() const {
    return platform::TaskSchedulerStore().find(WinTaskSchedulerRegistration(FilePath(app_)).taskName());
  }
  bool schemeRegistered() const {
    return WinProtocolHandlerRegistration(WinProtocolHandlerRegistration::kScheme, FilePath(app_), programs_.names())
        .isValid();
  }
  // The run's log (the log's start takes over the process's lines) from the last mark on.
  std::string logText() const { return read(app_ + "/Logs/TessarinApp.log"); }
  void markLog() { mark_ = logText().size(); }
  std::size_t lines(const std::string& part) const {
    const std::string text = logText();
    std::size_t count = 0;
    for (std::size_t at = text.find(part, std::min(mark_, text.size())); at != std::string::npos;
         at = text.find(part, at + part.size()))
      ++count;
    return count;
  }
  // The update server offers `installer` as version 99.0, with its hash and its signature by the test key.
  void offerUpdate(const StandInInstaller& installer) {
    server_.setBody(kInfoPath, "<tessarin-app><version>99.0</version><file>" + kInstaller + "</file><sha256>" +
                                   installer.sha256() + "</sha256><signature>" + installer.signature(key_) +
                                   "</signature></tessarin-app>");
  }
  std::vector<std::string> boxes() const {
    std::vector<std::string> found;
    std::ifstream in(root_.file("boxes.log"));
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
  }

  TempFolder root_;
  const std::string app_ = root_.file("app");
  standin::Installation programs_{app_};
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  LauncherMainHooks hooks_;
  // The trust store is loaded once per process: every test's server chains to the process's root.
  const TestCertificate& ca_ = processTestRoot();
  TestCertificate serverCertificate_ = makeTestCertificate("127.0.0.1", &ca_, "IP:127.0.0.1");
  PathServer server_{ServerTls{serverCertificate_.certificatePem, serverCertificate_.keyPem, ""}};
  TestSigningKey key_;
  LinkTestServer client_{{linkCertificate().certificatePem, linkCertificate().keyPem, linkCertificate().certificatePem},
                         0,
                         [](const std::string&) { return std::string("{\"type\": \"interactive_request_ok\"}"); }};
  const std::uint16_t port_ = client_.listenPort();
  std::size_t mark_ = 0;
};

}  // namespace

// The mode is the first match of: installer command, restart, check running, browser request, normal
// launch; a command line the parser refuses gives no options.
TEST_F(LauncherMainTest, ModePrecedence) {
  const std::string request = "%7B%22context%22%3A%22upload%22%7D";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool runningBefore;
    std::vector<std::string> lines;  // written, in the log
    std::size_t frames;              // browser requests the transfer client got
    bool taskEnabled;                // the auto-launch task switched on (else untouched: none)
    std::vector<std::string> absent = {};  // never in the log
  };
  const Case cases[] = {
      {"no arguments", {}, false, {"Normal launch", "Update failed. Deleting the update folder"}, 0, true},
      {"commit with a request", {"--commit=fullExeInstall", "tesclient://open?msg=" + request}, false,
       {"Launched by installer", "MSI launched by: fullExeInstall", "Handling install"}, 0, true},
      {"autoRestart with checkRunning", {"--autoRestart", "--checkRunning"}, true,
       {"Got restart command. Stopping all running Tessarin App processes"}, 0, false},
      {"checkRunning", {"--checkRunning"}, false, {"Checking if all App processes are still running"}, 0, false},
      {"commit with an undeclared option", {"--commit", "--bogus"}, false,
       {"Parsing command line args failed", "Normal launch"}, 0, true},
      {"commit with an undeclared option and a request", {"--commit", "--bogus", "tesclient://open?msg=" + request},
       false, {"Parsing command line args failed", "Launched from browser"}, 1, true},
      {"msg= with nothing after it", {"tesclient://open?msg="}, false, {"Normal launch"}, 0, true},
      {"a tesclient URL", {"tesclient://open?msg=" + request}, false,
       {"Launched from browser", "Tessarin App launched from web browser",
        "received success ack. Exiting sendMessage loop"},
       1, true},
      {"a URL after blanks that holds installer and watchdog options",
       {"  tesclient:x --uninstall --autoRestart", "msg=" + request}, false, {"Launched from browser"}, 1, true,
       {"Launched by installer", "Handling uninstall", "Got restart command"}},
      {"a URL after quotes that holds checkRunning", {"\"tesclient:x --checkRunning\"", "msg=" + request}, false,
       {"Launched from browser"}, 1, true, {"Checking if all App processes are still running"}},
  };
  writeConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stopAll();
    fs::remove(root_.file("registry.json"));
    if (c.runningBefore) startAll();
    const auto before = programs_.ids(programs_.names().client);
    const std::size_t framesBefore = client_.received().size();
    markLog();

    EXPECT_EQ(launch(c.arguments), 0);
    for (const std::string& line : c.lines) EXPECT_EQ(lines(line), 1u) << line;
    for (const std::string& line : c.absent) EXPECT_EQ(lines(line), 0u) << line;
    EXPECT_EQ(lines("exiting"), 1u);
    EXPECT_EQ(lines("Launch failed"), 0u);
    EXPECT_EQ(running(), 3u);
    if (c.runningBefore) {
      EXPECT_NE(programs_.ids(programs_.names().client), before);
    }
    const std::vector<std::string> frames = client_.received();
    ASSERT_EQ(frames.size() - framesBefore, c.frames);
    if (c.frames == 1) {
      const Json::Value frame = jsonOf(frames.back());
      EXPECT_EQ(frame["cmd"], "interactive_request");
      EXPECT_EQ(frame["params"], request);
    }
    if (c.taskEnabled) {
      ASSERT_TRUE(task());
      EXPECT_TRUE(task()->enabled);
      EXPECT_EQ(task()->interval, "PT15M");
    } else {
      EXPECT_FALSE(task());
    }
  }
}

// The installer's argument is shown on its own log line, escaped: it cannot start a line of its own.
TEST_F(LauncherMainTest, TheInstallerArgumentStaysInsideItsLogLine) {
  writeConfig();
  markLog();
  launch({"--commit=abc\n[Main-ERROR]forged"});
  EXPECT_EQ(lines("MSI launched by: abc\\n[Main-ERROR]forged"), 1u) << logText();
  EXPECT_EQ(lines("\n[Main-ERROR]forged"), 0u);
  stopAll();
}

// A second launcher started while one runs ends at once with 0 and touches nothing.
TEST_F(LauncherMainTest, ASecondLauncherEndsAtOnceAndTouchesNothing) {
  writeConfig();
  writeConfig("\"auto-launch-interval-sec\": 1800", "TessarinClient_backup.json");
  write(app_ + "/Updates/TessarinApp_Installer_0.1.exe", "old");
  startAll();
  const auto clients = programs_.ids(programs_.names().client);
  platform::SingleInstanceLock first("com.tessarin.MurvaleLauncher");
  ASSERT_TRUE(first.acquire());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--autoRestart"}, {"tesclient://open?msg=x"}}) {
    EXPECT_EQ(launch(arguments), 0);
  }
  EXPECT_FALSE(fs::exists(app_ + "/Logs"));
  EXPECT_TRUE(fs::exists(app_ + "/TessarinClient_backup.json"));
  EXPECT_TRUE(fs::exists(app_ + "/Updates/TessarinApp_Installer_0.1.exe"));
  EXPECT_TRUE(server_.requestLines().empty());
  EXPECT_EQ(running(), 3u);
  EXPECT_EQ(programs_.ids(programs_.names().client), clients);
  EXPECT_FALSE(task());
  EXPECT_TRUE(client_.received().empty());
  EXPECT_TRUE(boxes().empty());
}

// A pending replacement becomes the configuration in one rename, whatever the mode; the run uses it.
// A rename that fails leaves the configuration as it was and the replacement for the next run.
TEST_F(LauncherMainTest, APendingConfigurationReplacementIsConsumedInOneRename) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int renameError;           // what the rename gives (0: the real rename)
    bool replaced;
    std::string usedLine;      // a line that shows which configuration the run used
  };
  const Case cases[] = {
      {"normal launch", {}, 0, true, ""},
      {"check running", {"--checkRunning"}, 0, true, ""},
      {"browser request", {"tesclient://open?msg=x"}, 0, true, "ack timeout is set to : 4000"},
      {"a rename that fails", {}, EIO, false, "Could not put TessarinClient_backup.json in place of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stopAll();
    fs::remove(root_.file("registry.json"));
    markLog();
    writeConfig("\"auto-launch-interval-sec\": 600, \"ack-timeout\": 3000");
    writeConfig("\"auto-launch-interval-sec\": 1800, \"ack-timeout\": 4000", "TessarinClient_backup.json");
    const std::string replacement = read(app_ + "/TessarinClient_backup.json");
    const std::string old = read(app_ + "/TessarinClient.json");
    hooks_.renameFile = nullptr;
    if (c.renameError != 0) hooks_.renameFile = [&](const std::string&, const std::string&) { return c.renameError; };

    EXPECT_EQ(launch(c.arguments), 0);
    EXPECT_EQ(read(app_ + "/TessarinClient.json"), c.replaced ? replacement : old);
    EXPECT_EQ(fs::exists(app_ + "/TessarinClient_backup.json"), !c.replaced);
    if (!c.usedLine.empty()) {
      EXPECT_EQ(lines(c.usedLine), 1u) << c.usedLine;
    }
    if (c.arguments.empty()) {
      ASSERT_TRUE(task());
      EXPECT_EQ(task()->interval, c.replaced ? "PT30M" : "PT10M");
    }
  }
}

// An unsigned script renamed over the installer's copy right after its check (and over the download,
// were it still there) is never what runs: the launcher starts the file it checked, from the
// descriptor it checked it through. Twenty tries, each with the swap.
TEST_F(LauncherMainTest, AnInstallerSwappedRightAfterItsCheckNeverRuns) {
  StandInInstaller::Options unsignedOptions;
  unsignedOptions.marker = root_.file("unsigned.ran");
  const StandInInstaller unsignedInstaller(root_.file("unsigned.exe"), unsignedOptions);
  int swaps = 0;
  hooks_.afterInstallerCheck = [&](const FilePath& copy) {
    fs::copy_file(unsignedInstaller.path(), root_.file("swap.exe"), fs::copy_options::overwrite_existing);
    ::chmod(root_.file("swap.exe").c_str(), 0755);
    swaps += ::rename(root_.file("swap.exe").c_str(), copy.getUtf8String().c_str()) == 0 ? 1 : 0;
  };
  writeConfig();
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    fs::remove_all(app_ + "/Updates_started");
    StandInInstaller::Options options;
    options.marker = root_.file("installer-" + std::to_string(attempt) + ".ran");
    fs::create_directories(app_ + "/Updates");
    StandInInstaller installer(app_ + "/Updates/" + kInstaller, options);
    offerUpdate(installer);
    markLog();

    EXPECT_EQ(launch({}), 0);
    EXPECT_EQ(lines("exiting"), 1u);
    ASSERT_TRUE(pollUntil([&] { return installer.ran() || unsignedInstaller.ran(); }));
    EXPECT_TRUE(installer.ran());
    EXPECT_FALSE(unsignedInstaller.ran());
    EXPECT_EQ(swaps, attempt + 1);
  }
}

// A process of the same user that rewrites the update's private copy in place, by its path (or through
// any descriptor of this process that holds it), while the launcher copies, checks and starts it: the
// unsigned bytes never run, whenever the rewrite lands. Twenty rounds, each with the rewriter racing.
TEST_F(LauncherMainTest, ARewriterOfTheSameUserRacingTheCopyNeverRunsItsBytes) {
  writeConfig();
  int signedRuns = 0;
  int unsignedRuns = 0;
  int rewrites = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    stopAll();  // a refused copy goes on with the normal launch
    fs::remove_all(app_ + "/Updates_started");
    StandInInstaller::Options options;
    options.marker = root_.file("installer-" + std::to_string(round) + ".ran");
    const std::string unsignedMarker = root_.file("u" + std::to_string(round % 10));
    fs::remove(unsignedMarker);
    fs::create_directories(app_ + "/Updates");
    StandInInstaller installer(app_ + "/Updates/" + kInstaller, options);
    offerUpdate(installer);
    markLog();
    {
      SameUserRewriter rewriter(installer.bytes(), "#!/bin/sh\nprintf x > '" + unsignedMarker + "'\n", kInstaller,
                                [&] { return std::vector<std::string>{app_ + "/Updates_started/" + kInstaller}; });
      ASSERT_TRUE(rewriter.fits());
      EXPECT_EQ(launch({}), 0);
      EXPECT_EQ(lines("exiting"), 1u);
      const bool refused = lines(UpdateFileValidator::copyRefusedText) != 0;
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_TRUE(pollUntil([&] { return installer.ran() || fs::exists(unsignedMarker); }));
      }
      rewrites += rewriter.rewrites();
    }
    unsignedRuns += fs::exists(unsignedMarker) ? 1 : 0;
    signedRuns += installer.ran() ? 1 : 0;
  }
  stopAll();
  EXPECT_EQ(unsignedRuns, 0);
  EXPECT_EQ(signedRuns, 20);
  // The rewriter got its bytes into the copy's path: the race was run.
  EXPECT_GT(rewrites, 0);
}

// A valid signed update is handed to its installer: the task off, the three processes ended, the
// download moved to "Updates_started" and its installer run, nothing of the application started. The
// copy is checked again just before its start: a download altered after it was accepted is not run, and
// the normal launch goes on.
TEST_F(LauncherMainTest, AValidUpdateIsHandedToItsInstallerAndOnlyTheCheckedCopyRuns) {
  for (const bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "the download altered after its acceptance" : "the copy as checked");
    stopAll();
    markLog();
    fs::remove_all(app_ + "/Updates_started");
    StandInInstaller::Options options;
    options.marker = root_.file(altered ? "altered.ran" : "installer.ran");
    options.applicationFolder = app_;
    options.launcher = programs_.names().app;
    options.launcherArguments = StandInInstaller::commitArguments();
    fs::create_directories(app_ + "/Updates");
    StandInInstaller installer(app_ + "/Updates/" + kInstaller, options);
    offerUpdate(installer);
    writeConfig();
    ASSERT_TRUE(WinTaskSchedulerRegistration(FilePath(app_)).create(900));
    startAll();
    ASSERT_EQ(running(), 3u);
    hooks_.beforeInstallerCopy = [&](const FilePath& download) {
      EXPECT_EQ(download.getUtf8String(), app_ + "/Updates/" + kInstaller);
      if (altered) std::ofstream(download.getUtf8String(), std::ios::app) << "\necho altered\n";
    };
    hooks_.beforeInstallerStart = [&](const FilePath& copy) {
      EXPECT_EQ(copy.getUtf8String(), app_ + "/Updates_started/" + kInstaller);
    };

    EXPECT_EQ(launch({}), 0);
    EXPECT_EQ(lines("exiting"), 1u);
    EXPECT_FALSE(fs::exists(app_ + "/Updates"));
    if (!altered) {
      ASSERT_TRUE(installer.waitUntilRan());
      // The installer ran the launcher's commit; of the application nothing was started.
      EXPECT_EQ(standin::recordedArguments(programs_.path(programs_.names().app)),
                (std::vector<std::string>{programs_.path(programs_.names().app), "--commit=fullExeInstall"}));
      EXPECT_EQ(running(), 0u);
      ASSERT_TRUE(task());
      EXPECT_FALSE(task()->enabled);
      EXPECT_EQ(read(app_ + "/Updates_started/" + kInstaller), installer.bytes());
      EXPECT_EQ(lines("Update failed. Deleting the update folder"), 0u);
    } else {
      EXPECT_FALSE(installer.ran());
      EXPECT_EQ(lines(UpdateFileValidator::copyRefusedText), 1u);
      EXPECT_FALSE(fs::exists(app_ + "/Updates_started"));
      EXPECT_EQ(lines("Update failed. Deleting the update folder"), 1u);
      EXPECT_EQ(running(), 3u);
      ASSERT_TRUE(task());
      EXPECT_TRUE(task()->enabled);
    }
  }
}

// Without an update to apply: both update folders go, the URL scheme is registered, the three start and
// the task is switched on; the exclusion lists move into their current layout only while none of the
// three runs.
TEST_F(LauncherMainTest, NormalLaunchWithoutAnUpdate) {
  const std::string manifest = app_ + "/Manifest";
  const std::string exclusion = app_ + "/Exclusion";
  for (const bool oneRunning : {true, false}) {
    SCOPED_TRACE(oneRunning ? "one process runs" : "none runs");
    stopAll();
    fs::remove(root_.file("registry.json"));
    fs::remove_all(manifest);
    fs::remove_all(exclusion);
    write(manifest + "/ab12.json", "[]");
    write(manifest + "/UPLOAD/up.json", "[]");
    // An older installer the update server still names: refused and deleted.
    write(app_ + "/Updates/TessarinApp_Installer_0.1.exe", "old");
    write(app_ + "/Updates_started/TessarinApp_Installer_0.1.exe", "old");
    server_.setBody(kInfoPath, "<tessarin-app><file>TessarinApp_Installer_0.1.exe</file></tessarin-app>");
    writeConfig();
    if (oneRunning) {
      WinProcessManipulator(FilePath(app_), programs_.names()).launchWatchdog();
      ASSERT_TRUE(pollUntil([&] { return running() == 1; }));
    }

    EXPECT_EQ(launch({}), 0);
    EXPECT_FALSE(fs::exists(app_ + "/Updates"));
    EXPECT_FALSE(fs::exists(app_ + "/Updates_started"));
    EXPECT_TRUE(schemeRegistered());
    EXPECT_EQ(running(), 3u);
    ASSERT_TRUE(task());
    EXPECT_TRUE(task()->enabled);
    EXPECT_EQ(fs::exists(manifest + "/ab12.json"), oneRunning);
    EXPECT_EQ(fs::exists(exclusion + "/ab12.json"), !oneRunning);
    EXPECT_FALSE(fs::exists(exclusion + "/UPLOAD"));
  }
}

// Saves killed before their rename left their temporary files for ever (the configuration's, an
// exclusion list's, the key file's with the whole key in it). A launch removes those of writers that
// have ended, in the application's folders, and leaves a running writer's file and every other file.
TEST_F(LauncherMainTest, ALaunchRemovesTheLeftoversOfKilledSaves) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  const std::string running = std::to_string(::getpid());
  writeConfig();
  const std::string keys = ::getenv("TESSARIN_KEY_FILE");
  const std::string keyFolder = keys.substr(0, keys.rfind('/'));
  const std::vector<std::string> leftovers = {app_ + "/.TessarinClient.json.tmp-" + gone + "-2-1a2b",
                                              app_ + "/Exclusion/.ad-1.json.tmp-" + gone + "-0-ff",
                                              app_ + "/Manifest/temp/.t-9.json.tmp-" + gone + "-1-0",
                                              keyFolder + "/installation.keys.new-" + gone + "-aB3dE9",
                                              root_.file(".registry.json.tmp-" + gone + "-4-c0")};
  const std::vector<std::string> kept = {app_ + "/.TessarinClient.json.tmp-" + running + "-2-1a2b",
                                         app_ + "/Exclusion/ad-1.json", app_ + "/notes.tmp-" + gone + "-1-a"};
  for (const std::string& path : leftovers) write(path, "half a save");
  for (const std::string& path : kept) write(path, "[]");
  EXPECT_EQ(launch({}), 0);
  for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A failure before the log runs is the message box, exit code 1, and no log file.
TEST_F(LauncherMainTest, AFailureBeforeTheLogIsTheMessageBoxAndExitCodeOne) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string box;
  };
  const Case cases[] = {
      {"Logs is a file", [&] { write(app_ + "/Logs", "not a folder"); },
       "Tessarin App executable failed to handle error. invalid log path: " + app_ + "/Logs is a file, not a folder"},
      {"Logs is a link to nowhere", [&] { fs::create_symlink(root_.file("nowhere/Logs"), app_ + "/Logs"); },
       "Tessarin App executable failed to handle error. failed to create folder \"" + app_ + "/Logs\""},
      {"the socket library does not start", [&] { hooks_.startSockets = [] { return 10091; }; },
       "Tessarin App executable failed to handle error. Unable to send or receive HTTP requests. WASStartup failed "
       "with error: 10091"},
  };
  writeConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_.file("boxes.log"));
    fs::remove_all(app_ + "/Logs");
    hooks_.startSockets = nullptr;
    c.prepare();
    EXPECT_EQ(launch({}), 1);
    EXPECT_EQ(boxes(), std::vector<std::string>{c.box});
    EXPECT_FALSE(fs::exists(app_ + "/Logs/TessarinApp.log"));
    EXPECT_EQ(running(), 0u);
  }
}

namespace {

// The application's programs as the run's hooks see them: nothing runs until the run starts it, and
// what the run starts and ends is recorded, in order.
struct RecordedPrograms : IProcessManipulator, IProcessFinder {
  std::vector<std::string> done;
  std::vector<std::string> running;
  void terminate(const fileops::FilePath& name) override {
    running.erase(std::remove(running.begin(), running.end(), name.getUtf8String()), running.end());
    done.push_back("end " + name.getUtf8String());
  }
  void launchApp(const std::string& arguments) override { done.push_back("launcher " + arguments); }
  void launchClient() override { start(ProgramNames().client); }
  void launchUser() override { start(ProgramNames().user); }
  void launchWatchdog() override { start(ProgramNames().watchdog); }
  bool isRunning(const fileops::FilePath& name) override {
    return std::count(running.begin(), running.end(), name.getUtf8String()) != 0;
  }
  std::vector<std::uint32_t> findProcessIds(const fileops::FilePath&) override { return {}; }
  void start(const std::string& name) {
    running.push_back(name);
    done.push_back("start " + name);
  }
};

}  // namespace

// With the run's hooks for the programs, the installer's start and the task store, a run finds,
// starts and ends only through them: a signed update's checked copy is handed to the installer hook
// once, with its path as its whole argv, after the three programs were ended; a download altered after
// its acceptance is never handed over, and the normal launch starts the three through the hooks. Nothing of
// the application's programs runs for real.
TEST_F(LauncherMainTest, TheRunsHooksFindStartAndEndEverything) {
  for (const bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "the download altered after its acceptance" : "the copy as checked");
    stopAll();
    fs::remove_all(app_ + "/Updates_started");
    StandInInstaller::Options options;
    options.marker = root_.file(altered ? "hooked-altered.ran" : "hooked.ran");
    fs::create_directories(app_ + "/Updates");
    StandInInstaller installer(app_ + "/Updates/" + kInstaller, options);
    offerUpdate(installer);
    writeConfig();
    markLog();
    auto programs = std::make_shared<RecordedPrograms>();
    programs->running = {ProgramNames().client, ProgramNames().user, ProgramNames().watchdog};
    std::vector<std::vector<std::string>> started;
    std::string startedBytes;
    hooks_.programs = ProgramNames();
    hooks_.processManipulator = programs;
    hooks_.processFinder = programs;
    hooks_.taskStore = [] { return platform::TaskSchedulerStore(platform::RegistryStore()); };
    hooks_.startInstaller = [&](platform::VerifiedProgramCopy& copy, const std::vector<std::string>& arguments) {
      started.push_back(arguments);
      copy.read([&](const unsigned char* bytes, std::size_t size) {
        startedBytes.append(reinterpret_cast<const char*>(bytes), size);
        return true;
      });
      return 0;
    };
    hooks_.beforeInstallerCopy = [&](const FilePath& download) {
      if (altered) std::ofstream(download.getUtf8String(), std::ios::app) << "\necho altered\n";
    };

    EXPECT_EQ(launch({}), 0);
    EXPECT_EQ(lines("exiting"), 1u);
    EXPECT_FALSE(installer.ran());
    const std::vector<std::string> endAll = {"end " + ProgramNames().client, "end " + ProgramNames().user,
                                             "end " + ProgramNames().watchdog};
    if (!altered) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], std::vector<std::string>{app_ + "/Updates_started/" + kInstaller});
      EXPECT_EQ(startedBytes, installer.bytes());
      EXPECT_EQ(programs->done, endAll);
    } else {
      EXPECT_TRUE(started.empty());
      EXPECT_EQ(lines(UpdateFileValidator::copyRefusedText), 1u);
      std::vector<std::string> expected = endAll;
      for (const std::string& name : {ProgramNames().client, ProgramNames().user, ProgramNames().watchdog})
        expected.push_back("start " + name);
      EXPECT_EQ(programs->done, expected);
    }
    EXPECT_EQ(running(), 0u);
    hooks_ = LauncherMainHooks();
    hooks_.executableFolder = [this] { return FilePath(app_); };
    hooks_.programs = programs_.names();
    hooks_.reporter = reporter_;
  }
}
