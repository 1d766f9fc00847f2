#pragma once
// An update checker that only parses (header only: each target is one program): a fixed running
// version, the application folder "/base", and no configuration or HTTP module (using either throws).

#include <memory>
#include <stdexcept>
#include <string>

#include "common/WinAppEnvironment.h"
#include "tests/userlib/update/FixedVersionChecker.h"
#include "userlib/update/IUpdateChecker.h"

namespace fuzz {

class OfflineUpdateChecker : public IUpdateChecker {
 public:
  explicit OfflineUpdateChecker(const std::string& running = "1.9.5")
      : IUpdateChecker(std::make_shared<FixedVersionChecker>(running)) {}
  IJsonConfig& getConfig() override { throw std::logic_error("not used"); }
  IHttpClientAdapter& getHttpClient() override { throw std::logic_error("not used"); }
  std::shared_ptr<AppEnvironment> getAppEnvironment() override {
    return std::make_shared<WinAppEnvironment>(fileops::FilePath("/base"));
  }
};

}  // namespace fuzz
