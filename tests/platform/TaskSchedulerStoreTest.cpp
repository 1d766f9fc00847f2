// The scheduled tasks' store over the registry stand-in: a task is replaced whole or not at all.

#include <gtest/gtest.h>

#include <string>

#include "platform/TaskSchedulerStore.h"
#include "tests/support/TempFolder.h"

namespace {

using platform::RegistryCall;
using platform::RegistryOperation;
using platform::ScheduledTaskDefinition;

ScheduledTaskDefinition task(const std::string& tag, bool enabled) {
  ScheduledTaskDefinition t;
  t.command = "/opt/" + tag + "/TessarinApp.exe";
  t.arguments = "--checkRunning " + tag;
  t.interval = tag == "old" ? "PT15M" : "PT30M";
  t.definition = "<Task>" + tag + "</Task>";
  t.enabled = enabled;
  t.hidden = false;
  return t;
}

bool same(const ScheduledTaskDefinition& a, const ScheduledTaskDefinition& b) {
  return a.command == b.command && a.arguments == b.arguments && a.interval == b.interval &&
         a.definition == b.definition && a.enabled == b.enabled && a.hidden == b.hidden;
}

// Found when a download filled the disk while the launcher registered its task again: the task was
// deleted, its values written one by one, and a write that failed after the delete left no task. Each
// of the store's writes fails in turn (the store's failure hook, before it touches the file): the old
// task stays whole whenever the new one is not complete.
TEST(TaskSchedulerStore, AFailingWriteLeavesTheOldTaskWhole) {
  TempFolder folder;
  const std::string name = "TessarinApp_auto-launch_u";
  const ScheduledTaskDefinition old = task("old", true);
  const ScheduledTaskDefinition fresh = task("new", false);
  const RegistryOperation writes[] = {RegistryOperation::createKey, RegistryOperation::setValue,
                                      RegistryOperation::deleteValue, RegistryOperation::deleteTree};
  for (int failing = 1; failing <= 9; ++failing) {
    SCOPED_TRACE("write " + std::to_string(failing) + " fails");
    platform::RegistryStore registry(folder.file("registry-" + std::to_string(failing) + ".json"));
    ASSERT_TRUE(platform::TaskSchedulerStore(registry).put(name, old));
    int seen = 0;
    std::string failed;
    registry.injectFailures([&](const RegistryCall& call) -> long {
      bool write = false;
      for (RegistryOperation w : writes) write = write || call.operation == w;
      if (!write || ++seen != failing) return 0;
      failed = call.name.empty() ? "the key" : call.name;
      return 28;  // ENOSPC
    });
    platform::TaskSchedulerStore store(registry);
    const bool put = store.put(name, fresh);
    registry.injectFailures(nullptr);
    const auto found = platform::TaskSchedulerStore(registry).find(name);
    if (failed.empty()) {  // fewer writes than `failing`: the put ran whole
      EXPECT_TRUE(put);
      ASSERT_TRUE(found.has_value());
      EXPECT_TRUE(same(*found, fresh));
      break;
    }
    SCOPED_TRACE("failed: " + failed);
    EXPECT_FALSE(put);
    if (!found) {
      ADD_FAILURE() << "the task is gone";
      continue;
    }
    EXPECT_TRUE(same(*found, old)) << found->command << " " << found->interval;
  }
}

}  // namespace
