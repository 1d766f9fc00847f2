/*
 * Exercises the registration of an auto-launch task against a scheduler store kept in a JSON file,
 * without a real Windows scheduler. The registration under test writes through one store object,
 * and the checks read the result back through a fresh store on the same file, so they see what was
 * persisted. Log lines are captured beside that, because several outcomes differ in their message
 * while the returned value is the same. One test needs a user id without an account and therefore
 * runs its registration in a forked child, which reports back through a pipe. The others share a
 * fixture with a temporary folder and the line capture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "common/AutoLaunchTaskDefinition.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "platform/UserName.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

// Both members are built before the constructor body runs, so the capture already exists when the
// log level is changed. Tests call store() and registration() as often as they like, since what
// links the objects is the registry.json in the folder.
class AutoLaunchTest : public ::testing::Test {
 protected:
  // Messages of low severity are compared too, so the logger has to let every level through.
  AutoLaunchTest() { logger::get_logger("AutoLaunchRegistration")->set_level(logger::trace); }

  // Makes a new store on each call. A check through it therefore reads the file again instead of
  // relying on what the registration's own store may hold in memory.
  platform::TaskSchedulerStore store() {
    return platform::TaskSchedulerStore(platform::RegistryStore(folder.file("registry.json")));
  }
  // The folder given here is where the launcher is expected: the command registered later is this
  // path followed by "/TessarinApp.exe".
  WinTaskSchedulerRegistration registration() {
    return WinTaskSchedulerRegistration(fileops::FilePath("/opt/app"), store());
  }

  TempFolder folder;
  LineCapture lines;
};

TEST_F(AutoLaunchTest, TaskNamedForTheUserRunsTheLauncher) {
  auto task = registration();
  EXPECT_EQ(task.taskName(), "TessarinApp_auto-launch_" + platform::currentUserName().value());
  EXPECT_FALSE(task.exists());
  // The interval is given in seconds but stored as whole minutes: 900 / 60 = 15, hence "PT15M"
  // below, while the log line keeps the 900.
  ASSERT_TRUE(task.enable(900));
  EXPECT_TRUE(lines.hasLineEndingWith("Successfully enabled scheduled task called \"" + task.taskName() +
                                      "\" to check on Tessarin App every 900 seconds"));
  EXPECT_TRUE(task.exists());
  const auto stored = store().find(task.taskName()).value();
  EXPECT_EQ(stored.command, "/opt/app/TessarinApp.exe");
  EXPECT_EQ(stored.arguments, "--checkRunning");
  EXPECT_EQ(stored.interval, "PT15M");
  EXPECT_TRUE(stored.enabled);
  EXPECT_FALSE(store().find("tessarinapp_auto-launch_" + platform::currentUserName().value()));  // exact names
}

// A user id that no account names (a container's user, a directory service that is down): its number
// names the task, and no error line is written. Run in a child that takes such a user id (as root by
// setresuid, otherwise in a user namespace mapping one to this user).
TEST(AutoLaunchWithoutAccount, AUserIdWithoutANameNamesTheTaskWithItsNumber) {
  // The starting number still fits an unsigned 32-bit id (the maximum is 4294967295). The loop
  // steps on until the account lookup finds no name, so the test doesn't depend on this one number
  // being free.
  uid_t unnamed = 3999999000u;
  while (::getpwuid(unnamed) != nullptr) ++unnamed;
  // Taken before the fork, because the child needs the outer id for its mapping, and after
  // entering a new user namespace geteuid() no longer gives it.
  const uid_t realUid = ::geteuid();
  // The child can't report through gtest, as its expectations would be recorded in its own copy of
  // the process. It sends one text through this pipe, and the parent judges it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so the destructors and exit handlers inherited
  // from the test process don't run twice. Each failing step has its own exit code, which the
  // parent prints as part of the status.
  if (pid == 0) {
    ::close(fds[0]);
    if (realUid == 0) {
      // Real, effective and saved id are all changed, so nothing of root's identity is left for a
      // lookup to find.
      if (::setresuid(unnamed, unnamed, unnamed) != 0) ::_exit(20);
    } else {
      // Without root, the id can be taken only inside a new user namespace. Some systems refuse
      // that, and code 21 is kept for this case so the parent can skip instead of fail.
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(21);
      // The fields are the id inside, the id outside and the length of the range. For a user with
      // id 1000 the line reads "3999999000 1000 1", which maps just this one user.
      const std::string map = std::to_string(unnamed) + " " + std::to_string(realUid) + " 1\n";
      const int out = ::open("/proc/self/uid_map", O_WRONLY);
      // The kernel accepts a single write to uid_map, so the whole line must go out in one call
      // and a short write can't be continued.
      if (out < 0 || ::write(out, map.data(), map.size()) != static_cast<ssize_t>(map.size())) ::_exit(22);
      ::close(out);
    }
    if (::geteuid() != unnamed) ::_exit(23);
    // The folder is made after the switch of user id, so it belongs to the id that has to write
    // the registry file in it. The fixture's TempFolder isn't available in this plain TEST.
    char folder[] = "/tmp/autolaunch-unnamed-XXXXXX";
    if (::mkdtemp(folder) == nullptr) ::_exit(24);
    const std::string registry = std::string(folder) + "/registry.json";
    std::string answer;
    {
      // The inner block ends the life of the capture and the registration before their files are
      // unlinked and the folder is removed.
      LineCapture lines;
      logger::get_logger("AutoLaunchRegistration")->set_level(logger::trace);
      WinTaskSchedulerRegistration task(fileops::FilePath("/opt/app"),
                                        platform::TaskSchedulerStore(platform::RegistryStore(registry)));
      answer = task.taskName() + (task.create(900) ? "|created" : "|not created");
      // Lines at warning level or with a lower level value are appended to the answer. The parent
      // compares for equality, so one such line fails the test and shows its text in the message.
      for (std::size_t i = 0; i < lines.lines().size(); ++i)
        if (lines.levels()[i] <= logger::warning) answer += "|line: " + lines.lines()[i];
    }
    ::unlink(registry.c_str());
    ::unlink((registry + ".lock").c_str());
    ::rmdir(folder);
    const bool written = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 25);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[512];
  // The parent has closed its own write end by now. Otherwise read() would never return 0, since a
  // pipe reports its end only when no writer is left, and this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only the refused namespace is a reason to skip. Any other non-zero code or a signal fails in
  // the assertion that follows.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 21) GTEST_SKIP() << "user namespaces refused here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(answer, "TessarinApp_auto-launch_" + std::to_string(unnamed) + "|created");
}

// The remainder of the division by 60 is dropped, so 90 seconds become PT1M. Below one full minute
// the default of 900 seconds takes over with a warning: 59 and 0 both give PT15M, and 60 is the
// smallest value taken as given.
TEST_F(AutoLaunchTest, IntervalInWholeMinutes) {
  auto task = registration();
  struct Case {
    std::uint32_t seconds;
    const char* text;
    bool warns;
  };
  for (const Case& c : {Case{900, "PT15M", false}, Case{90, "PT1M", false}, Case{3600, "PT60M", false},
                        Case{59, "PT15M", true}, Case{0, "PT15M", true}}) {
    // The same task is created again for each case, so warnings of the previous case have to go
    // before the next one is judged.
    lines.clear();
    ASSERT_TRUE(task.create(c.seconds));
    EXPECT_EQ(store().find(task.taskName())->interval, c.text) << c.seconds;
    EXPECT_EQ(lines.hasLineContaining("invalid auto launch interval. Should be at least 1 minute. Using default: 900"),
              c.warns)
        << c.seconds;
  }
}

// Disabling or removing a missing task succeeds, because the wanted state already holds, but
// enabling one fails, because there is nothing to switch on. The second half follows one task
// through its states and reads the enabled flag from the file after each switch.
TEST_F(AutoLaunchTest, SwitchingAndRemoving) {
  auto task = registration();
  EXPECT_TRUE(task.disable());  // a missing task counts as disabled
  EXPECT_TRUE(lines.hasLineContaining("because it could not be found. Treating it as if it was disabled"));
  EXPECT_FALSE(task.enableExisting());
  EXPECT_TRUE(task.remove());
  EXPECT_TRUE(lines.hasLineContaining("cannot be deleted because it does not exist"));

  ASSERT_TRUE(task.create(600));
  ASSERT_TRUE(task.disable());
  EXPECT_TRUE(task.exists());
  EXPECT_FALSE(store().find(task.taskName())->enabled);
  ASSERT_TRUE(task.enableExisting());
  EXPECT_TRUE(store().find(task.taskName())->enabled);
  ASSERT_TRUE(task.disable());
  ASSERT_TRUE(task.create(600));  // registered afresh: enabled again
  EXPECT_TRUE(store().find(task.taskName())->enabled);
  ASSERT_TRUE(task.remove());
  EXPECT_FALSE(task.exists());
}

TEST_F(AutoLaunchTest, UnwritableStoreFails) {
  // A folder where the store's lock file should be: the store reads, but no user can write it.
  std::filesystem::create_directories(folder.file("registry.json.lock"));
  WinTaskSchedulerRegistration task(fileops::FilePath("/opt/app"), store());
  // enable() goes through creation, so one failure leaves two messages: the save error and the
  // failed creation. exists() can still answer, since reading works without the lock.
  EXPECT_FALSE(task.enable(900));
  EXPECT_TRUE(lines.hasLineContaining("Error saving task"));
  EXPECT_TRUE(lines.hasLineContaining("Failed to create a scheduled task called"));
  EXPECT_FALSE(task.exists());
}

// Pins the XML text first and then what registration changes in it. The size, the beginning and
// the end catch additions that the search for single elements would pass over.
TEST_F(AutoLaunchTest, TaskIsRegisteredFromTheFixedDefinition) {
  const std::string& fixed = autoLaunchTaskTemplate();
  EXPECT_EQ(fixed.size(), 1705u);
  // rfind with position 0 can match only at the start, so this is a "begins with" check.
  EXPECT_EQ(fixed.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" "
                        "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n  <RegistrationInfo>",
                        0),
            0u);
  EXPECT_EQ(fixed.substr(fixed.size() - 8), "\n</Task>");
  // The elements in document order, each on a line of its own.
  std::size_t at = 0;
  for (const char* element :
       {"<Author>Tessarin</Author>", "<Interval>PT15M</Interval>", "<Duration>P1D</Duration>",
        "<StopAtDurationEnd>false</StopAtDurationEnd>", "<StartBoundary>2019-05-13T15:47:48.773</StartBoundary>",
        "<Enabled>true</Enabled>", "<DaysInterval>1</DaysInterval>", "<Principal id=\"Author\">",
        "<LogonType>InteractiveToken</LogonType>", "<RunLevel>LeastPrivilege</RunLevel>",
        "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
        "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
        "<StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>", "<AllowHardTerminate>true</AllowHardTerminate>",
        "<StartWhenAvailable>false</StartWhenAvailable>", "<RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>",
        "<StopOnIdleEnd>true</StopOnIdleEnd>", "<RestartOnIdle>false</RestartOnIdle>",
        "<AllowStartOnDemand>true</AllowStartOnDemand>", "<Enabled>true</Enabled>", "<Hidden>false</Hidden>",
        "<RunOnlyIfIdle>false</RunOnlyIfIdle>", "<WakeToRun>false</WakeToRun>",
        "<ExecutionTimeLimit>P3D</ExecutionTimeLimit>", "<Priority>7</Priority>", "<Actions Context=\"Author\">",
        "<Command>%APPDATA%\\Tessarin\\TessarinApp.exe</Command>", "<Arguments>--checkRunning</Arguments>"}) {
    // The search goes on from the previous match, which enforces the order. That is also how the
    // two <Enabled> entries are told apart: by the time the second is looked for, the position is
    // already at <AllowStartOnDemand>, behind the first.
    at = fixed.find(std::string(element) + "\n", at);
    ASSERT_NE(at, std::string::npos) << element;
  }

  // Registration puts in the interval and the launcher's path, as XML text; the rest stays as it is.
  WinTaskSchedulerRegistration task(fileops::FilePath("/opt/a&b<c>"), store());
  ASSERT_TRUE(task.create(600));
  std::string expected = fixed;
  expected.replace(expected.find("PT15M"), 5, "PT10M");
  const std::string command = "%APPDATA%\\Tessarin\\TessarinApp.exe";
  expected.replace(expected.find(command), command.size(), "/opt/a&amp;b&lt;c&gt;/TessarinApp.exe");
  const auto stored = store().find(task.taskName()).value();
  EXPECT_EQ(stored.definition, expected);
  EXPECT_EQ(stored.interval, "PT10M");
  EXPECT_EQ(stored.command, "/opt/a&b<c>/TessarinApp.exe");
}

// The search compares names exactly and passes over hidden tasks. When hidden tasks are all there
// is, the collection counts as empty, which gives a different message from a collection that holds
// only other tasks.
TEST_F(AutoLaunchTest, FindingTheTask) {
  const std::string mine = registration().taskName();
  std::string otherCase = mine;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold in a user name outside ASCII.
  for (char& c : otherCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> tasks;  // name, hidden
    bool found;
    std::string line;
  };
  const std::string none = "Cannot get tasks from collection because there are no tasks in collection";
  const std::string notFound = "Did not find App's scheduled task \"" + mine + "\"";
  const Case cases[] = {
      {"no task at all", {}, false, none},
      {"only a hidden task of that name", {{mine, true}}, false, none},
      {"a hidden one beside another task", {{mine, true}, {"Another", false}}, false, notFound},
      {"another user's task", {{"TessarinApp_auto-launch_someone", false}}, false, notFound},
      {"the name in other letters", {{otherCase, false}}, false, notFound},
      {"registered", {{"Another", false}, {mine, false}}, true, "Found App's scheduled task \"" + mine + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a registry file, so tasks put in by the case before can't be found.
    std::filesystem::remove(folder.file("registry.json"));
    for (const auto& [name, hidden] : c.tasks) {
      platform::ScheduledTaskDefinition definition;
      definition.hidden = hidden;
      // Stored as disabled, so enableExisting() in the "registered" case has a real change to
      // make.
      definition.enabled = false;
      ASSERT_TRUE(store().put(name, definition));
    }
    auto task = registration();
    lines.clear();
    EXPECT_EQ(task.exists(), c.found);
    EXPECT_TRUE(lines.hasLineEndingWith(c.line));
    EXPECT_EQ(task.enableExisting(), c.found);
    EXPECT_TRUE(task.disable());  // a task that is not found counts as disabled
  }
}

// A registry file that can't be parsed stands for a scheduler that fails to start. The
// registration notices it on construction, and from then on each operation logs the reason and
// returns false.
TEST_F(AutoLaunchTest, UnusableSchedulerRefusesEveryOperation) {
  const std::string unusable = "CoInitializeEx failed. No task scheduling will work in the Tessarin App";
  folder.write("registry.json", "{not json");
  auto task = registration();
  EXPECT_TRUE(lines.hasLineEndingWith(unusable + ". Windows error (74) Bad message"));
  EXPECT_EQ(task.taskName(), "TessarinApp_auto-launch_");  // the user name is not looked up
  // The lambdas hold the task by reference, so all six run on the one object whose start failed,
  // not on copies.
  const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
      {"exists", [&] { return task.exists(); }},
      {"create", [&] { return task.create(900); }},
      {"enableExisting", [&] { return task.enableExisting(); }},
      {"disable", [&] { return task.disable(); }},
      {"enable", [&] { return task.enable(900); }},
      {"remove", [&] { return task.remove(); }},
  };
  for (const auto& [name, operation] : operations) {
    lines.clear();
    // This includes disable() and remove(), which return true for a task that is merely missing.
    // An unusable scheduler must not be taken for an absent task.
    EXPECT_FALSE(operation()) << name;
    EXPECT_TRUE(lines.hasLineEndingWith(unusable)) << name;
  }
  // The unreadable content is still there: no operation replaced it with a new, empty registry.
  EXPECT_EQ(folder.read("registry.json"), "{not json");
}

}  // namespace
