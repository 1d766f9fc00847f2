#pragma once
// A configuration store on a given file (none for an empty path) whose analytics address is a test's
// own collector, such as AnalyticsSink::url().

#include <string>

#include "config/JsonConfig.h"

class AnalyticsUrlConfig : public JsonConfig {
 public:
  AnalyticsUrlConfig(const std::string& path, std::string analyticsUrl)
      : JsonConfig(fileops::FilePath(path)), analyticsUrl_(std::move(analyticsUrl)) {}
  std::string getAnalyticsUrl() const override { return analyticsUrl_; }

 private:
  std::string analyticsUrl_;
};
