#pragma once
// A version checker that reports a given running version, in place of the program file's marker.

#include <string>

#include "common/IVersionChecker.h"

class FixedVersionChecker : public IVersionChecker {
 public:
  explicit FixedVersionChecker(std::string running) : running_(std::move(running)) {}
  std::string getCurrentVersion() override { return running_; }
  std::string getInstalledVersion(const fileops::FilePath&) override { return running_; }

 private:
  std::string running_;
};
