// Where a user service manager runs, the auto-launch task is a systemd user timer: the registration's
// operations reach `systemctl --user` (a fake that records its calls and answers as told), the units
// it writes run the launcher with "--checkRunning" every interval and pass `systemd-analyze verify`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/WinTaskSchedulerRegistration.h"
#include "platform/SystemdUserTimer.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The store gets two parts here: the JSON registry and a user timer that is given the path of the
// fake command and the folder for its units. Both lie in the temporary folder, so the real user
// manager isn't touched.
class AutoLaunchUserTimerTest : public ::testing::Test {
 protected:
  // The call is recorded before the refusal is decided, so refused calls appear in the list as
  // well. Tests can switch between success and refusal at any time by creating or deleting the
  // file.
  AutoLaunchUserTimerTest() {
    // The fake: each call a line of its arguments; exit 1 while the file "refuse" is there.
    folder.write("systemctl", "#!/bin/sh\necho \"$*\" >>'" + folder.file("calls") + "'\n[ -e '" +
                                  folder.file("refuse") + "' ] && exit 1\nexit 0\n");
    ::chmod(folder.file("systemctl").c_str(), 0755);
  }

  platform::TaskSchedulerStore store() {
    return platform::TaskSchedulerStore(platform::RegistryStore(folder.file("registry.json")),
                                        platform::SystemdUserTimer(folder.file("systemctl"), folder.file("units")));
  }
  WinTaskSchedulerRegistration registration(const std::string& app = "/opt/app") {
    return WinTaskSchedulerRegistration(fileops::FilePath(app), store());
  }
  // The calls since the last look.
  std::vector<std::string> calls() {
    // When nothing was called there is no file: the stream then yields no lines, and the removal
    // below does nothing. The result is an empty list, which is what the steps without calls
    // expect.
    std::vector<std::string> lines;
    std::ifstream in(folder.file("calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(folder.file("calls"));
    return lines;
  }
  // The unit name is derived from the task name in the same way as in the code under test; kind is
  // the file's extension, "timer" or "service".
  std::string unit(const WinTaskSchedulerRegistration& task, const char* kind) const {
    return folder.file("units/" + platform::SystemdUserTimer::unitName(task.taskName()) + "." + kind);
  }

  TempFolder folder;
};

// The steps run on one task and build on each other, so their order matters. Disabling keeps the
// unit files, which is why enabling again needs no daemon-reload. Removing stops the timer first,
// then deletes the files and has the manager reload.
TEST_F(AutoLaunchUserTimerTest, TheFourOperationsMapOntoTheUserManager) {
  auto task = registration();
  const std::string timer = platform::SystemdUserTimer::unitName(task.taskName()) + ".timer";
  EXPECT_FALSE(task.exists());
  struct Step {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing and get the task as an
    // argument.
    bool (*run)(WinTaskSchedulerRegistration&);
    bool result;
    std::vector<std::string> calls;
    bool unitsAfter;
  };
  const std::vector<Step> steps = {
      {"enable", [](WinTaskSchedulerRegistration& t) { return t.enable(900); }, true,
       {"--user daemon-reload", "--user enable --now " + timer}, true},
      {"disable", [](WinTaskSchedulerRegistration& t) { return t.disable(); }, true,
       {"--user disable --now " + timer}, true},
      {"enable existing", [](WinTaskSchedulerRegistration& t) { return t.enableExisting(); }, true,
       {"--user enable --now " + timer}, true},
      {"remove", [](WinTaskSchedulerRegistration& t) { return t.remove(); }, true,
       {"--user disable --now " + timer, "--user daemon-reload"}, false},
      {"enable existing once removed", [](WinTaskSchedulerRegistration& t) { return t.enableExisting(); }, false, {},
       false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(task), step.result) << step.name;
    // The list is emptied here, before exists() runs below. Had exists() called systemctl, that
    // call would turn up in the next step's list and fail it, so the question is answered without
    // the manager.
    EXPECT_EQ(calls(), step.calls) << step.name;
    EXPECT_EQ(fs::exists(unit(task, "timer")) && fs::exists(unit(task, "service")), step.unitsAfter) << step.name;
    EXPECT_EQ(task.exists(), step.unitsAfter) << step.name;
  }
}

// A task needs both its registry entry and its units. The first half removes one of the units, the
// second lets the manager refuse and checks that neither part is left behind.
TEST_F(AutoLaunchUserTimerTest, UnitsRemovedByHandAreATaskNoMoreAndARefusalFails) {
  auto task = registration();
  ASSERT_TRUE(task.enable(900));
  fs::remove(unit(task, "timer"));
  EXPECT_FALSE(task.exists()) << "the registry entry alone is no task";
  calls();
  // Creating again writes the missing timer anew, so the refusal below meets a complete task.
  ASSERT_TRUE(task.create(900));
  folder.write("refuse", "");
  EXPECT_FALSE(task.disable());
  // The refused creation also withdraws the entry of the earlier, successful one, as the next two
  // checks show.
  EXPECT_FALSE(task.create(900));
  EXPECT_FALSE(store().find(task.taskName())) << "a task the manager refused is registered nowhere";
  EXPECT_FALSE(fs::exists(unit(task, "service")));
}

TEST_F(AutoLaunchUserTimerTest, TheUnitsRunTheLauncherEveryInterval) {
  // A launcher that exists (the verifier checks the program), in a folder with a blank and a "%".
  const std::string app = folder.file("my app%1");
  fs::create_directories(app);
  // Any small program that can be executed will do, because the units are only checked and the
  // launcher isn't started here.
  fs::copy_file("/bin/true", app + "/TessarinApp.exe");
  auto task = registration(app);
  ASSERT_TRUE(task.create(1800));
  const std::string unitBase = platform::SystemdUserTimer::unitName(task.taskName());
  std::ifstream service(unit(task, "service")), timer(unit(task, "timer"));
  const std::string serviceText((std::istreambuf_iterator<char>(service)), std::istreambuf_iterator<char>());
  const std::string timerText((std::istreambuf_iterator<char>(timer)), std::istreambuf_iterator<char>());
  // systemd reads "%" in a unit as the start of a specifier, so the folder "my app%1" has to
  // appear as "my app%%1". The quotes keep the blank from splitting the path into two words.
  EXPECT_NE(serviceText.find("\nType=oneshot\nExecStart=\"" + folder.file("my app%%1") + "/TessarinApp.exe\" \"--checkRunning\"\n"),
            std::string::npos)
      << serviceText;
  // 1800 seconds are 30 minutes. OnActiveSec gives the first run after the timer starts, and
  // OnUnitActiveSec each later one, counted from the last start of the service; the second alone
  // would have no first run to count from.
  EXPECT_NE(timerText.find("\nOnActiveSec=30min\nOnUnitActiveSec=30min\nUnit=" + unitBase + ".service\n"),
            std::string::npos)
      << timerText;
  EXPECT_NE(timerText.find("\nWantedBy=timers.target\n"), std::string::npos);

  // The checks of the unit texts are already done at this point, so a machine without the tool
  // skips only the verification.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // Standard output is redirected first and the error stream after it, so both end up in the
  // report.
  const std::string verify = "cd '" + folder.file("units") + "' && systemd-analyze verify --man=no '" + unitBase +
                             ".timer' '" + unitBase + ".service' >'" + folder.file("verify.txt") + "' 2>&1";
  const int status = std::system(verify.c_str());
  std::ifstream report(folder.file("verify.txt"));
  const std::string reportText((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << reportText;
  // The verifier may print a warning and still exit with 0, so the report has to be empty too.
  EXPECT_EQ(reportText, "");
}

// The user's manager counts only when it reads the units where this program writes them.
TEST(SystemdUserTimer, TheUsersManagerOnlyWhenItReadsOurUnitFolder) {
  TempFolder folder;
  fs::create_directories(folder.file("bin"));
  // Both variables must be set before ofUser() is called: one decides where our units belong, the
  // other makes the fake systemctl the first one found. The system folders stay in PATH behind it.
  const ScopedVariable config("XDG_CONFIG_HOME", folder.file("config").c_str());
  const ScopedVariable path("PATH", (folder.file("bin") + ":/usr/bin:/bin").c_str());
  struct Case {
    std::string script;
    bool used;
  };
  const std::string ours = folder.file("config") + "/systemd/user";
  // The scripts print a unit path as the manager would: one with our folder between others, one
  // with only someone else's, and one that names ours but exits with 1. The output counts only
  // when the command succeeds.
  for (const Case& c : {Case{"echo \"/etc/systemd/user " + ours + " /usr/lib/systemd/user\"", true},
                        Case{"echo /home/someone/.config/systemd/user /usr/lib/systemd/user", false},
                        Case{"echo " + ours + "; exit 1", false}}) {
    folder.write("bin/systemctl", std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod(folder.file("bin/systemctl").c_str(), 0755);
    const auto timers = platform::SystemdUserTimer::ofUser();
    EXPECT_EQ(timers.has_value(), c.used) << c.script;
    if (timers) {
      EXPECT_EQ(timers->unitFolder(), ours);
    }
  }
}

TEST(SystemdUserTimer, IntervalsAndUnitNames) {
  struct Case {
    const char* interval;
    std::optional<std::string> span;
  };
  // Only a positive number of whole minutes has a span. A leading zero is dropped (PT060M gives
  // 60min), while zero, a sign, missing digits and other units give no value.
  for (const Case& c : {Case{"PT15M", "15min"}, Case{"PT1M", "1min"}, Case{"PT060M", "60min"}, Case{"PT0M", {}},
                        Case{"PT15S", {}}, Case{"P1D", {}}, Case{"PTM", {}}, Case{"PT-1M", {}}, Case{"", {}}})
    EXPECT_EQ(platform::SystemdUserTimer::timerSpan(c.interval), c.span) << c.interval;
  // The blank, the slash and the backslash each become "_", while the dot and the colon stay.
  EXPECT_EQ(platform::SystemdUserTimer::unitName("TessarinApp_auto-launch_a b/c\\d.e:f"),
            "TessarinApp_auto-launch_a_b_c_d.e:f");
}

}  // namespace
