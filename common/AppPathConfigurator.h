#pragma once
// The process module that holds the application's base folder, so that any module can build the
// folder layout (AppEnvironment::create) without being told the folder. Its phases do nothing.

#include <string>

#include "common/FilePath.h"
#include "modules/base/IProcessModule.h"

class AppPathConfigurator : public IProcessModule {
 public:
  explicit AppPathConfigurator(const fileops::FilePath& basePath) : basePath_(basePath) {}

  std::string getModuleName() override { return "AppPathConfigurator"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

  fileops::FilePath getAppBasePath() const { return basePath_; }

 private:
  const fileops::FilePath basePath_;
};
