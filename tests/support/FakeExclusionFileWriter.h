#pragma once
// An exclusion-list writer for tests: answers a fixed path for every subscription and counts the
// questions.
#include <atomic>
#include <string>

#include "portal/IAutoDeliveryExclusionFileWriter.h"

struct FakeExclusionFileWriter : IAutoDeliveryExclusionFileWriter {
  explicit FakeExclusionFileWriter(std::string path = "") : path(std::move(path)) {}
  fileops::FilePath moveOldExclusionFiles(const std::shared_ptr<PLUserSubscription>&) override {
    ++calls;
    return fileops::FilePath(path);
  }
  std::string path;
  std::atomic<int> calls{0};
};
