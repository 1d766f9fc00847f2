#include <gtest/gtest.h>

#include <fstream>

#include "common/WinTaskSchedulerRegistration.h"
#include "platform/UserName.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

class AutoLaunchTest : public ::testing::Test {
 protected:
  AutoLaunchTest() { logger::get_logger("AutoLaunchRegistration")->set_level(logger::trace); }

  platform::TaskSchedulerStore store() {
    return platform::TaskSchedulerStore(platform::RegistryStore(folder.file("registry.json")));
  }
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

TEST_F(AutoLaunchTest, IntervalInWholeMinutes) {
  auto task = registration();
  struct Case {
    std::uint32_t seconds;
    const char* text;
    bool warns;
  };
  for (const Case& c : {Case{900, "PT15M", false}, Case{90, "PT1M", false}, Case{3600, "PT60M", false},
                        Case{59, "PT15M", true}, Case{0, "PT15M", true}}) {
    lines.clear();
    ASSERT_TRUE(task.create(c.seconds));
    EXPECT_EQ(store().find(task.taskName())->interval, c.text) << c.seconds;
    EXPECT_EQ(lines.hasLineContaining("invalid auto launch interval. Should be at least 1 minute. Using default: 900"),
              c.warns)
        << c.seconds;
  }
}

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
  // A regular file where the store's folder should be: no user can write there.
  std::ofstream(folder.file("plain")) << "x";
  WinTaskSchedulerRegistration task(fileops::FilePath("/opt/app"),
                                    platform::TaskSchedulerStore(
                                        platform::RegistryStore(folder.file("plain/registry.json"))));
  EXPECT_FALSE(task.enable(900));
  EXPECT_TRUE(lines.hasLineContaining("Error saving task"));
  EXPECT_TRUE(lines.hasLineContaining("Failed to create a scheduled task called"));
  EXPECT_FALSE(task.exists());
}

}  // namespace
