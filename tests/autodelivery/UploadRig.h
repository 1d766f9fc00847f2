#pragma once
// An upload driver for tests on the drivers' fixture: the folder "up" in the fixture's temporary
// folder, a pipeline whose monitor is a FakeFileMonitor (so a test reports files ready through its
// pool) and whose listener sees a local folder, scripted portal calls, and helpers.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/WinNetworkFolderListener.h"
#include "tests/autodelivery/DriverFixture.h"
#include "tests/autodelivery/FakeFileMonitor.h"
#include "tests/support/PollUntil.h"

namespace drivers {

using Upload = Testable<AutoDeliveryUpload>;
using Files = std::vector<std::string>;

inline Files names(const HotFolderGenerator::FileList& files) {
  Files texts;
  for (const auto& file : files) texts.push_back(file.getUtf8String());
  return texts;
}

// The services, an upload driver of the folder "up" whose pipeline's monitor is a fake, and helpers.
class UploadRig : public Fixture {
 public:
  UploadRig() : root(temp.path() + "/up") {
    std::filesystem::create_directories(root);
    for (const char* name : {"AutoDeliveryUpload", "AutoDeliveryTransferGenerator", "HotFolderGenerator"})
      logger::get_logger(name)->set_level(logger::trace);
  }
  ~UploadRig() {
    if (driver) driver->shutdownImmediately();
  }

  void make(AutoDeliveryTransferGenerator::Options options = {}) {
    auto sub = subscription("UPLOAD", root);
    configCall = std::make_shared<ScriptedUploadConfig>(sub);
    idCall = std::make_shared<ScriptedTransferIdCall>(sub);
    options.transferIdCall = idCall;
    options.hotFolderStages.tasks = &tasks;
    options.hotFolderStages.makeMonitor = [this](const HotFolderGenerator::SignalPool& pool) {
      monitor = std::make_shared<FakeFileMonitor>(pool, journal);
      return monitor;
    };
    options.hotFolderStages.makeListener = [](const fileops::FilePath& folder, const HotFolderGenerator::SignalPool& pool) {
      return std::make_shared<WinNetworkFolderListener>(folder, pool, [](const std::string&) {
        return std::optional<std::uint32_t>(0x01021994);  // tmpfs: a local folder
      });
    };
    driver = std::make_shared<Upload>(sub, configCall, options);
  }
  void write(const std::string& name, const std::string& content = "content") {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name, std::ios::binary) << content;
  }
  // The pipeline reports files ready, as its readiness checks would; waits until the driver was asked.
  void ready(const Files& names) {
    HotFolderGenerator::FileList files;
    for (const auto& name : names) files.emplace_back(root + "/" + name);
    const std::size_t before = configCall->calls().size();
    monitor->pool()->broadcast(HotFolderGenerator::kReadySignal, files);
    ASSERT_TRUE(pollUntil([&] { return configCall->calls().size() > before; }));
  }
  // Runs the scheduler's next task (a readiness check) and waits until the portal has been asked
  // `count` times in all.
  void runNextUntilAsked(std::size_t count) {
    ASSERT_TRUE(tasks.runNext());
    ASSERT_TRUE(pollUntil([&] { return configCall->calls().size() >= count; }));
  }
  Files paths(const Files& names) const {
    Files full;
    for (const auto& name : names) full.push_back(name.empty() ? root : root + "/" + name);
    return full;
  }

  const std::string root;
  EventJournal journal;
  std::shared_ptr<FakeFileMonitor> monitor;
  std::shared_ptr<ScriptedUploadConfig> configCall;
  std::shared_ptr<ScriptedTransferIdCall> idCall;
  std::shared_ptr<Upload> driver;
};

}  // namespace drivers
