// The program TessarinInstallHelper.exe, copied into a helper folder of its own beside the stand-in
// installer, run with APPDATA unset and XDG_CONFIG_HOME a folder of the test's own (so the application
// folder is "<that folder>/Tessarin"), the application's programs as copies of the process stand-in
// under names of this run's own (TESSARIN_PROGRAM_NAMES), its analytics events reaching the analytics
// sink through https_proxy (the sink speaks TLS with a certificate of the test's CA for the default
// analytics host), and its message boxes written to a file. Whatever a run starts is ended by process
// id at the end of its case; nothing else on the machine is signalled.
//
// Runs as another user are unprivileged children (uid 65534) when the tests run as root; the small disk
// is a 1 MiB tmpfs mounted over the user's data folder in a mount namespace of the run's own, so it
// ends with the run and no other mount is touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ProgramNames.h"
#include "common/VersionChecker.h"
#include "common/WindowsErrorMessage.h"
#include "config/JsonConfig.h"
#include "installhelper/InstallHelper.h"
#include "installhelper/InstallTargetCheck.h"
#include "platform/DetachedProcess.h"
#include "platform/MessageBox.h"
#include "platform/ProcessList.h"
#include "tests/common/StandIn.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/PollUntil.h"
#include "tests/support/SameUserRewriter.h"
#include "tests/support/StandInInstaller.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestSigningKey.h"
#include "tests/support/Unprivileged.h"
#include "tests/support/VersionMarkerEdit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host of the analytics address that a configuration without settings gives.
std::string defaultAnalyticsHost() {
  const std::string url = JsonConfig(fileops::FilePath("/nonexistent/TessarinClient.json")).getAnalyticsUrl();
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

bool isRoot() { return ::geteuid() == 0; }

// Hands a tree to the unprivileged user (when the tests run as root; otherwise it is the caller's).
void giveToOtherUser(const std::string& path) {
  if (!isRoot()) return;
  ::lchown(path.c_str(), kOtherUser, kOtherUser);
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& entry : fs::recursive_directory_iterator(path))
      ::lchown(entry.path().c_str(), kOtherUser, kOtherUser);
}

// The relative paths of the files and folders below `folder`, sorted.
std::vector<std::string> treeOf(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    entries.push_back(fs::relative(entry.path(), folder).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Names created ("+name") and deleted ("-name") in a folder from construction to `touched`.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE);
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  std::vector<std::string> touched(const std::string& name) const {
    std::vector<std::string> found;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && name == event->name) found.push_back(event->mask & IN_CREATE ? "+" : "-");
        at += sizeof(inotify_event) + event->len;
      }
    }
    return found;
  }

 private:
  int fd_;
};

enum class RunAs { asCaller, asOtherUser, onSmallDisk };
enum class Installer { signedWithKey, unsigned_, altered, otherKey, missing };

// One run's world: the helper's folder with the helper and the installer, the user's data folder
// (XDG_CONFIG_HOME) with the application folder in it, the message box log, and the application's
// programs under names of this run's own.
class Scene {
 public:
  Scene(const TestSigningKey& key, const std::string& certificateStores, const std::string& proxyUrl)
      : key_(key), certificateStores_(certificateStores), proxyUrl_(proxyUrl) {
    ::chmod(root_.path().c_str(), 0755);
    for (const std::string* folder : {&helperFolder, &data, &home, &temporary}) fs::create_directories(*folder);
    ::chmod(home.c_str(), 0777);
    ::chmod(temporary.c_str(), 01777);
    // The box log exists beforehand, so that a run as another user may append to it.
    std::ofstream(boxLog) << "";
    ::chmod(boxLog.c_str(), 0666);
  }

  // The helper copied into the helper folder under `name` (a per-run name when empty), carrying
  // `version` when one is given.
  // `program`: the build's file to copy (the tests' variant by default).
  std::string copyHelper(const std::string& name = "", const std::string& version = "",
                         const std::string& program = TESSARIN_INSTALLHELPER_PROGRAM) {
    helper = helperFolder + "/" + (name.empty() ? standin::uniqueName("TessarinInstallHelper-setup") : name);
    fs::copy_file(program, helper, fs::copy_options::overwrite_existing);
    if (!version.empty()) giveVersion(helper, version);
    return helper;
  }

  // The stand-in installer beside the helper, in the state `state`.
  void writeInstaller(Installer state) {
    if (state == Installer::missing) return;
    StandInInstaller::Options options;
    options.marker = marker;
    installer_.emplace(helperFolder + "/" + InstallHelper::kInstallerName, options);
    if (state == Installer::signedWithKey || state == Installer::altered) installer_->writeSignatureFile(key_);
    if (state == Installer::otherKey) installer_->writeSignatureFile(TestSigningKey());
    if (state == Installer::altered) std::ofstream(installer_->path(), std::ios::app) << "echo changed\n";
  }

  // The configuration of the application folder: the test's signing key, and nothing else.
  void writeConfig() {
    fs::create_directories(app);
    Json::Value root;
    root["update-signing-key"] = key_.publicKeyPem();
    configText = root.toStyledString();
    std::ofstream(app + "/TessarinClient.json") << configText;
  }

  // Copies of the stand-in for the programs in the application folder; returns their paths.
  std::string install(const std::string ProgramNames::*program) { return programs.install(programs.names().*program); }
  // Starts the copy of `program` (as this test's user) and waits until it has recorded its start.
  void start(const std::string ProgramNames::*program) {
    const std::string copy = programs.path(programs.names().*program);
    ASSERT_EQ(platform::startDetachedProcess(copy, {copy}), 0);
    ASSERT_EQ(standin::recordedArguments(copy), std::vector<std::string>{copy});
  }
  bool running(const std::string ProgramNames::*program) const {
    return !programs.ids(programs.names().*program).empty();
  }

  std::string programNames() const {
    const ProgramNames& names = programs.names();
    return "app=" + names.app + ":client=" + names.client + ":user=" + names.user + ":watchdog=" + names.watchdog;
  }

  // This process's environment without the variables the helper reads, and with the run's own.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    static const std::set<std::string> dropped = {"APPDATA",     "XDG_CONFIG_HOME", "HOME",        "USERPROFILE",
                                                  "http_proxy",  "https_proxy",     "HTTP_PROXY",  "HTTPS_PROXY",
                                                  "no_proxy",    "NO_PROXY",        "all_proxy",   "ALL_PROXY"};
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (dropped.count(name) == 0 && name.rfind("TESSARIN_", 0) != 0) entries.push_back(text);
    }
    for (const std::string& entry :
         {"XDG_CONFIG_HOME=" + data, "HOME=" + home, "TESSARIN_MESSAGEBOX_LOG=" + boxLog,
          "TESSARIN_PROGRAM_NAMES=" + programNames(), "TESSARIN_REGISTRY_FILE=" + home + "/registry.json",
          "TESSARIN_KEY_FILE=" + home + "/installation.keys", "TESSARIN_CERT_STORES=" + certificateStores_,
          "https_proxy=" + proxyUrl_, "TMPDIR=" + temporary})
      entries.push_back(entry);
    for (const std::string& entry : extra) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                    entries.end());
      if (entry.back() != '=') entries.push_back(entry);  // "NAME=" unsets
    }
    return entries;
  }

  // Runs the helper and returns its exit code (-2 when it did not end in time, -1 when it did not
  // exit normally).
  int run(RunAs how, const std::vector<std::string>& extraEnvironment = {}) {
    const std::vector<std::string> entries = environment(extraEnvironment);
    pid_t pid = -1;
    if (how == RunAs::asOtherUser) {
      pid = spawnUnprivileged({helper}, &entries);
    } else {
      std::vector<std::string> argv{helper};
      if (how == RunAs::onSmallDisk)
        argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                "mount -t tmpfs -o size=1m,mode=0755 tessarin-test \"$1\" && exec \"$2\"", "sh", data, helper};
      pid = spawn(argv, entries, errors);
    }
    if (pid <= 0) return -3;
    int status = 0;
    if (!pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The message boxes shown, one text each, in their one-line form.
  std::vector<std::string> boxes() const {
    std::vector<std::string> lines;
    const std::string text = readText(boxLog);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start + 1));
    return lines;
  }

  const StandInInstaller* installer() const { return installer_ ? &*installer_ : nullptr; }
  // The path the helper starts the installer from: its own folder, links resolved.
  std::string installerPath() const {
    return fs::canonical(helperFolder).string() + "/" + InstallHelper::kInstallerName;
  }

  TempFolder root_;
  const std::string helperFolder = root_.file("helper folder");
  const std::string data = root_.file("data");
  const std::string app = data + "/Tessarin";
  const std::string backup = data + "/Tessarin_backup";
  const std::string home = root_.file("home");
  const std::string boxLog = root_.file("boxes.log");
  // The helper's temporary folder (TMPDIR), shared by every user as /tmp is.
  const std::string temporary = root_.file("tmp");
  const std::string marker = root_.file("installer.ran");
  // The file a run as the caller writes its standard error to; empty: the test's own.
  std::string errors;
  std::string helper;
  std::string configText;
  standin::Installation programs{app};

 private:
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& entries,
                     const std::string& errors) {
    std::vector<std::string> texts = argv;
    std::vector<char*> arguments;
    for (std::string& text : texts) arguments.push_back(text.data());
    arguments.push_back(nullptr);
    std::vector<std::string> copies = entries;
    std::vector<char*> variables;
    for (std::string& entry : copies) variables.push_back(entry.data());
    variables.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!errors.empty())
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int failure = ::posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), variables.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return failure == 0 ? pid : -1;
  }

  const TestSigningKey& key_;
  const std::string certificateStores_;
  const std::string proxyUrl_;
  std::optional<StandInInstaller> installer_;
};

// The sink, its certificate and the signing key, shared by the runs of a test.
class InstallHelperProgram : public ::testing::Test {
 protected:
  InstallHelperProgram() {
    ::chmod(stores_.path().c_str(), 0755);
    fs::create_directories(stores_.file("ROOT"));
    stores_.write("ROOT/test-ca.pem", ca_.certificatePem);
  }

  std::unique_ptr<Scene> scene() { return std::make_unique<Scene>(key_, stores_.path(), sink_.proxyUrl()); }

  // The actions ("ea") of the events that came since `before`, sorted (several senders post them, so
  // they may arrive in any order), each checked for its category and label.
  std::vector<std::string> eventsSince(std::size_t before, const std::string& version) const {
    std::vector<std::string> actions;
    const std::vector<Json::Value> events = sink_.events();
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["ec"], "TessarinAppInstall");
      EXPECT_EQ(events[i]["el"], version);
      actions.push_back(events[i]["ea"].asString());
    }
    std::sort(actions.begin(), actions.end());
    return actions;
  }

  static std::string buildVersion() { return VersionChecker::normalize(TESSARIN_VERSION_MARKER); }
  static std::vector<std::string> boxLines(const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    for (const std::string& text : texts) lines.push_back(platform::messageBoxLine(text));
    return lines;
  }

  TestSigningKey key_;
  TempFolder stores_;
  const std::string host_ = defaultAnalyticsHost();
  TestCertificate ca_ = makeTestCertificate("Tessarin Test CA", nullptr, "", true);
  TestCertificate portal_ = makeTestCertificate(host_, &ca_, "DNS:" + host_);
  AnalyticsSink sink_{std::nullopt, ServerTls{portal_.certificatePem, portal_.keyPem, ""}};
};

// Whether a run ends the programs that the test started as its own user: a run as this user does; a
// run as another user does only when that "other" user is this one (the tests do not run as root).
bool endsTestPrograms(RunAs run) { return run == RunAs::asCaller || (run == RunAs::asOtherUser && !isRoot()); }

bool canMountPrivately() {
  static const bool can = [] {
    if (!isRoot() || !fs::exists("/usr/bin/unshare")) return false;
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/usr/bin/unshare"), const_cast<char*>("-m"), const_cast<char*>("/bin/true"),
                    nullptr};
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return can;
}

// A first installation: nothing installed (the transfer client and the watchdog may lie and run in the
// application folder, the user interface and the launcher do not). The installer runs when the folder
// passes its checks and the installer its signature check; otherwise 5 and the box say why.
TEST_F(InstallHelperProgram, FirstInstallations) {
  struct Case {
    const char* what;
    std::string helperName;  // empty: a per-run name of another length than the designed one
    Installer installer;
    RunAs run;
    bool folderLocked;       // the application folder may not be written (0555)
    bool installerRuns;
    std::string box;         // when it does not
  };
  const Case cases[] = {
      {"nothing installed", "", Installer::signedWithKey, RunAs::asCaller, false, true, ""},
      {"the helper under a short name", "h.exe", Installer::signedWithKey, RunAs::asCaller, false, true, ""},
      {"too little free space", "", Installer::signedWithKey, RunAs::onSmallDisk, false, false, kNotEnoughSpaceText},
      {"an unwritable folder", "", Installer::signedWithKey, RunAs::asOtherUser, true, false, kNoPermissionText},
      {"no signature", "", Installer::unsigned_, RunAs::asCaller, false, false, InstallHelper::kNotVerifiedText},
      {"an altered installer", "", Installer::altered, RunAs::asCaller, false, false, InstallHelper::kNotVerifiedText},
      {"signed with another key", "", Installer::otherKey, RunAs::asCaller, false, false,
       InstallHelper::kNotVerifiedText},
      {"no installer", "", Installer::missing, RunAs::asCaller, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.run == RunAs::onSmallDisk && !canMountPrivately()) {
      std::cout << "skipped \"" << c.what << "\": mounting a file system of the test's own needs root\n";
      continue;
    }
    auto scene = this->scene();
    scene->copyHelper(c.helperName);
    scene->writeInstaller(c.installer);
    if (c.run != RunAs::onSmallDisk) scene->writeConfig();
    scene->install(&ProgramNames::client);
    scene->install(&ProgramNames::watchdog);
    scene->start(&ProgramNames::client);
    scene->start(&ProgramNames::watchdog);
    if (c.folderLocked) ::chmod(scene->app.c_str(), 0555);
    const FolderWatch watch(scene->app);
    const std::size_t before = sink_.events().size();

    EXPECT_EQ(scene->run(c.run), 0);
    const bool refused = !c.installerRuns;
    const std::vector<std::string> events = eventsSince(before, buildVersion());
    if (refused) {
      EXPECT_EQ(events, (std::vector<std::string>{"install-fail", "install-start"}));
    } else {
      EXPECT_EQ(events, std::vector<std::string>{"install-start"});
    }
    std::string box = c.box;
    if (c.installer == Installer::missing)
      box = std::string(InstallHelper::kUnexpectedErrorText) + "\n\n Could not open process \"" +
            scene->installerPath() + "\" with args \"\". Windows Error: 2";
    EXPECT_EQ(scene->boxes(), (refused ? boxLines({box}) : boxLines({})));
    if (c.installerRuns) {
      ASSERT_TRUE(scene->installer()->waitUntilRan());
      // The installer runs from the descriptor of its checked copy (a script sees it as /dev/fd/<n>),
      // without arguments, and the copy is off the disk once it runs.
      const std::vector<std::string> recorded = scene->installer()->recordedArguments();
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_EQ(recorded[0].rfind("/dev/fd/", 0), 0u) << recorded[0];
    } else if (scene->installer()) {
      EXPECT_FALSE(scene->installer()->ran());
    }
    EXPECT_EQ(treeOf(scene->temporary), std::vector<std::string>{});
    // Only what this user runs from the application folder is ended: the runs as another user, and in
    // a namespace whose application folder is another, leave the test's programs alone.
    const bool ends = endsTestPrograms(c.run);
    EXPECT_EQ(scene->running(&ProgramNames::client), !ends);
    EXPECT_EQ(scene->running(&ProgramNames::watchdog), !ends);
    if (c.run == RunAs::asCaller) {
      EXPECT_EQ(watch.touched(kWriteProbeName), (std::vector<std::string>{"+", "-"}));
      EXPECT_FALSE(fs::exists(scene->app + "/" + kWriteProbeName));
    }
    EXPECT_FALSE(fs::exists(scene->backup)) << "a first installation backs nothing up";
  }
}

enum class Damage { none, staleBackup, dataFolderLocked, unreadableFile, launcherNotExecutable };
enum class Outcome { launcherOnly, launcherFails, installerRuns, refused };

// An update: the user interface, the transfer client and the launcher lie in the application folder,
// the user interface runs. Not needed: only the launcher starts. Needed: the programs end, the
// configuration takes its backup name, the backup folder becomes a fresh copy and the installer runs;
// a refusal after the renaming puts the configuration back and starts the launcher before 1 and the
// box.
TEST_F(InstallHelperProgram, Updates) {
  struct Case {
    const char* what;
    const char* installedVersion;  // "" no version, "own" the helper's
    const char* helperVersion;
    Installer installer;
    RunAs run;
    Damage damage;
    Outcome outcome;
    const char* box;
  };
  const Case cases[] = {
      {"the same version", "own", "", Installer::signedWithKey, RunAs::asCaller, Damage::none,
       Outcome::launcherOnly, ""},
      {"2.0.0 over 1.9.9", "1.9.9", "2.0.0", Installer::signedWithKey, RunAs::asCaller, Damage::staleBackup,
       Outcome::installerRuns, ""},
      {"no version, helper 1.0.0", "", "1.0.0", Installer::signedWithKey, RunAs::asCaller, Damage::none,
       Outcome::launcherOnly, ""},
      {"not needed, the launcher cannot start", "own", "", Installer::signedWithKey, RunAs::asCaller,
       Damage::launcherNotExecutable, Outcome::launcherFails, ""},
      {"no version, helper 1.0.1", "", "1.0.1", Installer::signedWithKey, RunAs::asCaller, Damage::none,
       Outcome::installerRuns, ""},
      {"the backup folder cannot be made", "1.9.9", "2.0.0", Installer::signedWithKey, RunAs::asOtherUser,
       Damage::dataFolderLocked, Outcome::refused, InstallHelper::kBackupFailedText},
      {"the backup skips an unreadable file", "1.9.9", "2.0.0", Installer::signedWithKey, RunAs::asOtherUser,
       Damage::unreadableFile, Outcome::refused, InstallHelper::kBackupFailedText},
      {"an unsigned installer", "1.9.9", "2.0.0", Installer::unsigned_, RunAs::asCaller, Damage::none,
       Outcome::refused, InstallHelper::kNotVerifiedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scene = this->scene();
    scene->copyHelper("", c.helperVersion);
    scene->writeInstaller(c.installer);
    scene->writeConfig();
    for (const auto program : {&ProgramNames::user, &ProgramNames::client, &ProgramNames::app}) scene->install(program);
    const std::string launcher = scene->programs.path(scene->programs.names().app);
    if (std::string(c.installedVersion).empty())
      removeVersion(launcher);
    else if (std::string(c.installedVersion) != "own")
      giveVersion(launcher, c.installedVersion);
    scene->start(&ProgramNames::user);
    fs::create_directories(scene->app + "/Logs");
    std::ofstream(scene->app + "/Logs/TessarinApp.log") << "a log line\n";
    if (c.damage == Damage::staleBackup) {
      fs::create_directories(scene->backup);
      std::ofstream(scene->backup + "/stale.txt") << "from an older backup";
    }
    if (c.damage == Damage::unreadableFile) {
      giveToOtherUser(scene->data);
      ::chmod((scene->app + "/Logs/TessarinApp.log").c_str(), 0);
    }
    if (c.damage == Damage::launcherNotExecutable) ::chmod(launcher.c_str(), 0644);
    if (c.damage == Damage::dataFolderLocked) {
      giveToOtherUser(scene->app);
      ::chmod(scene->data.c_str(), 0555);
    }
    const std::vector<std::string> installedTree = treeOf(scene->app);
    const std::size_t before = sink_.events().size();

    EXPECT_EQ(scene->run(c.run), 0);
    ::chmod(scene->data.c_str(), 0755);
    const std::string version = std::string(c.helperVersion).empty() ? buildVersion() : c.helperVersion;
    const std::vector<std::string> events = eventsSince(before, version);
    const std::vector<std::string> boxes = scene->boxes();
    const std::string config = scene->app + "/TessarinClient.json";
    const std::string renamed = scene->app + "/" + InstallHelper::kConfigBackupName;
    switch (c.outcome) {
      case Outcome::launcherOnly:
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(standin::recordedArguments(launcher), std::vector<std::string>{launcher});
        EXPECT_TRUE(scene->running(&ProgramNames::user)) << "nothing is ended";
        EXPECT_EQ(readText(config), scene->configText);
        EXPECT_FALSE(scene->installer()->ran());
        break;
      case Outcome::launcherFails:
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(boxes, boxLines({std::string(InstallHelper::kUnexpectedErrorText) +
                                   InstallHelper::kLauncherFailedText + "Could not open process \"" + launcher +
                                   "\" with args \"\". Windows Error: 13"}));
        EXPECT_TRUE(scene->running(&ProgramNames::user)) << "nothing is ended";
        EXPECT_EQ(readText(config), scene->configText);
        EXPECT_FALSE(scene->installer()->ran());
        break;
      case Outcome::installerRuns: {
        EXPECT_EQ(events, std::vector<std::string>{"update-start"});
        EXPECT_TRUE(boxes.empty());
        ASSERT_TRUE(scene->installer()->waitUntilRan());
        EXPECT_FALSE(scene->running(&ProgramNames::user));
        EXPECT_TRUE(scene->programs.ids(scene->programs.names().app).empty()) << "the launcher is not started";
        EXPECT_FALSE(fs::exists(config));
        EXPECT_EQ(readText(renamed), scene->configText);
        // The backup is the application folder as the installer finds it, and nothing older.
        EXPECT_EQ(treeOf(scene->backup), treeOf(scene->app));
        EXPECT_EQ(readText(scene->backup + "/" + InstallHelper::kConfigBackupName), scene->configText);
        EXPECT_EQ(readText(scene->backup + "/Logs/TessarinApp.log"), "a log line\n");
        break;
      }
      case Outcome::refused:
        EXPECT_EQ(events, (std::vector<std::string>{"update-fail", "update-start"}));
        EXPECT_EQ(boxes, boxLines({c.box}));
        EXPECT_FALSE(scene->installer()->ran());
        EXPECT_EQ(readText(config), scene->configText) << "the configuration is back under its name";
        EXPECT_FALSE(fs::exists(renamed));
        EXPECT_EQ(standin::recordedArguments(launcher), std::vector<std::string>{launcher});
        // Run as another user, the helper leaves the test's own programs alone.
        EXPECT_EQ(scene->running(&ProgramNames::user), !endsTestPrograms(c.run));
        break;
    }
    if (c.outcome != Outcome::installerRuns) {
      std::vector<std::string> after = treeOf(scene->app);
      after.erase(std::remove(after.begin(), after.end(), scene->programs.names().app + ".args"), after.end());
      EXPECT_EQ(after, installedTree) << "the application folder is as it was";
    }
  }
}

// The installation's programs run by another user (and so the same program files) are not this
// user's to end: the run goes on and installs, and only this user's program is ended.
TEST_F(InstallHelperProgram, AnotherUsersProgramOfTheSameNameSurvives) {
  if (!isRoot()) GTEST_SKIP() << "a process of another user needs root to start";
  auto scene = this->scene();
  scene->copyHelper();
  scene->writeInstaller(Installer::signedWithKey);
  scene->writeConfig();
  const std::string client = scene->install(&ProgramNames::client);
  scene->install(&ProgramNames::watchdog);
  scene->start(&ProgramNames::watchdog);
  const pid_t other = spawnUnprivileged({client});
  ASSERT_GT(other, 0);
  std::uint32_t uid = 0;
  ASSERT_TRUE(pollUntil([&] {
    std::string image;
    return platform::processImagePath(static_cast<std::uint32_t>(other), image) == 0 &&
           image == fs::canonical(client).string() &&
           platform::processUserId(static_cast<std::uint32_t>(other), uid) == 0 && uid == kOtherUser;
  }));

  EXPECT_EQ(scene->run(RunAs::asCaller), 0);
  EXPECT_TRUE(scene->installer()->waitUntilRan());
  EXPECT_TRUE(scene->boxes().empty());
  EXPECT_FALSE(scene->running(&ProgramNames::watchdog));
  EXPECT_EQ(scene->programs.ids(scene->programs.names().client),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(other)});
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Without an application data folder, or with program names that are no names, nothing is done: the
// box says why and the run ends with 0, reporting nothing.
TEST_F(InstallHelperProgram, AnEnvironmentWithoutAnApplicationFolderEndsTheRun) {
  const std::string unexpected = InstallHelper::kUnexpectedErrorText;
  const struct {
    const char* what;
    std::vector<std::string> environment;
    std::string box;
  } cases[] = {
      {"no APPDATA, XDG_CONFIG_HOME or HOME", {"XDG_CONFIG_HOME=", "HOME="},
       unexpected + "\n\n Environment variable APPDATA not found. " + getWindowsErrorMessage(ENOENT)},
      {"program names that are no names", {"TESSARIN_PROGRAM_NAMES=app=../TessarinApp.exe"},
       unexpected + "\n\n TESSARIN_PROGRAM_NAMES is not valid: \"../TessarinApp.exe\" is no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto scene = this->scene();
    scene->copyHelper();
    scene->writeInstaller(Installer::signedWithKey);
    const std::size_t before = sink_.events().size();
    EXPECT_EQ(scene->run(RunAs::asCaller, c.environment), 0);
    EXPECT_EQ(scene->boxes(), boxLines({c.box}));
    EXPECT_EQ(sink_.events().size(), before);
    EXPECT_FALSE(scene->installer()->ran());
    EXPECT_FALSE(fs::exists(scene->app));
  }
}

}  // namespace

namespace {

// Renames `replacement` over `target` the moment the first reader of `target` closes it: a local
// process that swaps the installer right after the helper has read it for its check.
class SwapAfterFirstRead {
 public:
  SwapAfterFirstRead(const std::string& target, const std::string& replacement)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, target.c_str(), IN_CLOSE_NOWRITE) >= 0)
      thread_ = std::thread([this, target, replacement] {
        alignas(inotify_event) char buffer[4096];
        pollfd ready{fd_, POLLIN, 0};
        while (!stop_) {
          if (::poll(&ready, 1, 20) > 0 && ::read(fd_, buffer, sizeof buffer) > 0) {
            swapped_ = ::rename(replacement.c_str(), target.c_str()) == 0;
            return;
          }
        }
      });
  }
  ~SwapAfterFirstRead() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SwapAfterFirstRead(const SwapAfterFirstRead&) = delete;
  SwapAfterFirstRead& operator=(const SwapAfterFirstRead&) = delete;

  bool watching() const { return thread_.joinable(); }
  bool swapped() const { return swapped_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

}  // namespace

// An unsigned script renamed over the installer right after the helper read it for its check is
// never what runs: the helper runs the copy it checked. Twenty tries, each with the swap.
TEST_F(InstallHelperProgram, AnInstallerSwappedRightAfterItsCheckNeverRuns) {
  int signedRuns = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    auto scene = this->scene();
    scene->copyHelper();
    scene->writeInstaller(Installer::signedWithKey);
    scene->writeConfig();
    StandInInstaller::Options options;
    options.marker = scene->marker + ".unsigned";
    const StandInInstaller unsignedInstaller(scene->helperFolder + "/unsigned-installer.exe", options);
    const SwapAfterFirstRead swap(scene->installerPath(), unsignedInstaller.path());
    ASSERT_TRUE(swap.watching());

    EXPECT_EQ(scene->run(RunAs::asCaller), 0);
    // Whichever ran: the helper has ended, and it started at most one of them.
    ASSERT_TRUE(pollUntil([&] { return scene->installer()->ran() || unsignedInstaller.ran(); }, 20s));
    EXPECT_TRUE(pollUntil([&] { return swap.swapped(); }, 5s));
    EXPECT_FALSE(unsignedInstaller.ran());
    signedRuns += scene->installer()->ran() ? 1 : 0;
  }
  EXPECT_EQ(signedRuns, 20);
}

// A process of the same user that rewrites the helper's private copy of the installer in place, by its
// path, while the helper copies, checks and starts it: the unsigned bytes never run, whenever the
// rewrite lands. What the helper checks and starts is a sealed memory file that no one may change.
// Twenty rounds, each with the rewriter racing the copy.
TEST_F(InstallHelperProgram, ARewriterOfTheSameUserRacingTheCopyNeverRunsItsBytes) {
  int signedRuns = 0;
  int unsignedRuns = 0;
  int rewrites = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto scene = this->scene();
    scene->copyHelper();
    scene->writeInstaller(Installer::signedWithKey);
    scene->writeConfig();
    const std::string unsignedMarker = scene->root_.file("u");
    const std::string temporary = scene->temporary;
    {
      SameUserRewriter rewriter(scene->installer()->bytes(), "#!/bin/sh\nprintf x > '" + unsignedMarker + "'\n",
                                InstallHelper::kInstallerName, [&] {
                                  std::vector<std::string> copies;
                                  std::error_code error;
                                  for (const auto& entry : fs::directory_iterator(temporary, error))
                                    copies.push_back(entry.path().string() + "/" + InstallHelper::kInstallerName);
                                  return copies;
                                });
      ASSERT_TRUE(rewriter.fits());
      EXPECT_EQ(scene->run(RunAs::asCaller), 0);
      EXPECT_EQ(scene->boxes(), std::vector<std::string>());
      if (scene->boxes().empty()) {
        EXPECT_TRUE(pollUntil([&] { return scene->installer()->ran() || fs::exists(unsignedMarker); }, 20s));
      }
      rewrites += rewriter.rewrites();
    }
    unsignedRuns += fs::exists(unsignedMarker) ? 1 : 0;
    signedRuns += scene->installer()->ran() ? 1 : 0;
  }
  EXPECT_EQ(unsignedRuns, 0);
  EXPECT_EQ(signedRuns, 20);
  // The rewriter got its bytes into the copy's path: the race was run.
  EXPECT_GT(rewrites, 0);
}

// The shipped helper carries no test hook: it reads no program names from the environment (a text that
// stops the tests' variant is not even looked at) and shows its message boxes on standard error alone,
// whatever file TESSARIN_MESSAGEBOX_LOG names. Here the installer is missing, so each shows that box.
TEST_F(InstallHelperProgram, TheShippedHelperReadsNoProgramNamesAndWritesNoMessageBoxFile) {
  struct Case {
    const char* name;
    std::string program;
    bool hooked;
  };
  for (const Case& c : {Case{"the tests' variant", TESSARIN_INSTALLHELPER_PROGRAM, true},
                        Case{"the shipped helper", TESSARIN_SHIPPED_INSTALLHELPER_PROGRAM, false}}) {
    for (const bool badNames : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (badNames ? ", program names that are no names" : ""));
      auto scene = this->scene();
      scene->copyHelper("", "", c.program);
      scene->writeInstaller(Installer::missing);
      scene->writeConfig();
      scene->errors = scene->root_.file("errors.txt");
      std::vector<std::string> environment;
      if (badNames) environment.push_back("TESSARIN_PROGRAM_NAMES=app=../TessarinApp.exe");
      EXPECT_NE(scene->run(RunAs::asCaller, environment), -3);
      const std::string errors = readText(scene->errors);
      const bool namesRefused = errors.find("TESSARIN_PROGRAM_NAMES is not valid") != std::string::npos;
      EXPECT_EQ(namesRefused, c.hooked && badNames) << errors;
      if (!namesRefused) {
        EXPECT_NE(errors.find(scene->installerPath()), std::string::npos) << errors;  // the missing installer's box
      }
      EXPECT_EQ(readText(scene->boxLog), c.hooked ? errors : "") << errors;
    }
  }
}
