#pragma once
// A transfer's factory of web API requests. It holds what the service gives the transfer for the
// statistics publication, the endpoint URL and the omit list, taken from the host's WebApiSettings
// when the factory is made (the transfer's construction); a transfer keeps them for its life.

#include <memory>
#include <string>
#include <vector>

#include "sdk/APIRequest.h"

namespace Plx {

class APIRequestFactory {
 public:
  APIRequestFactory();
  APIRequestFactory(std::string statisticsUrl, std::vector<std::string> omit)
      : statisticsUrl_(std::move(statisticsUrl)), omit_(std::move(omit)) {}

  // A new request through the library's current helper (getHttpHelper), 6 retries.
  std::shared_ptr<APIRequestPublishStatsDetailed> createPublishStatsDetailed() const;

  const std::string& statisticsUrl() const { return statisticsUrl_; }
  const std::vector<std::string>& omit() const { return omit_; }

 private:
  std::string statisticsUrl_;
  std::vector<std::string> omit_;
};

}  // namespace Plx
