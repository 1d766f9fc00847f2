#pragma once
// The publication of one transfer run's statistics: the record is built from the run's statistics and
// the host's network description and posted to the factory's endpoint through the library's current
// HTTP helper (APIRequest: retries, a time budget, waits a cancel ends).
//
// Best effort: every failure ends as one verbose line of the transfer log with the error's text,
// nothing else; the transfer's state, result and notifications are the caller's and never touched.
// Without an endpoint URL publication is off and one normal line says so. Runs on the transfer's run
// thread, after the final state is settled and before it is reported; blocks it for the call.

#include <functional>
#include <memory>
#include <string>

#include "sdk/APIRequest.h"
#include "sdk/APIRequestFactory.h"
#include "sdk/NetworkInfoProvider.h"
#include "sdk/TransferStatistics.h"

namespace Plx {

struct StatisticsPublication {
  TransferStatistics statistics;  // the run's snapshot
  NetworkConnectionInfo network;  // read with the IP lookup skipped
  std::string transferId;         // the "jsId" property when the transfer has it, else its own id
  std::string hostName;           // the provider's fully qualified host name (also when empty)
  const APIRequestFactory* factory = nullptr;
  RetryTiming timing;  // the transfer's cancel-aware waits
  // One line of the transfer log: verbose true for the verbose level.
  std::function<void(bool verbose, const std::string& text)> log;
};

// The record's generator: the run's members, the host's members, "hostName" and "version" "1.1", the
// factory's omit list.
std::shared_ptr<TransferStatsGenerator> buildStatsGenerator(const StatisticsPublication& publication);

void publishStatistics(const StatisticsPublication& publication);

}  // namespace Plx
