/*
 * Builds a statistics record from a publication and sends it through a request made by the
 * factory. publishStatistics first checks for a factory with a non-empty URL, then calls
 * buildStatsGenerator, and turns a std::exception from either step into one verbose log line.
 */
#include "sdk/StatisticsPublisher.h"

#include <exception>

#include "sdk/TransferStatsBuilder.h"

namespace Plx {

std::shared_ptr<TransferStatsGenerator> buildStatsGenerator(const StatisticsPublication& publication) {
  // A copy, because the publication is const and its own transferId must replace the one in the
  // run's statistics.
  TransferStatistics statistics = publication.statistics;
  statistics.transferId = publication.transferId;
  auto generator = std::make_shared<TransferStatsGenerator>();
  generator->merge(TransferStatsInfoBuilder(statistics).getInfo());
  generator->merge(TransferNetworkInfoBuilder(publication.network).getInfo());
  generator->setMember("hostName", publication.hostName);
  generator->setMember("version", "1.1");
  if (publication.factory != nullptr) generator->omit = publication.factory->omit();
  return generator;
}

void publishStatistics(const StatisticsPublication& publication) {
  const auto log = [&publication](bool verbose, const std::string& text) {
    if (publication.log) publication.log(verbose, text);
  };
  if (publication.factory == nullptr || publication.factory->statisticsUrl().empty()) {
    log(false, "Statistics publication is off: no statistics endpoint is set");
    return;
  }
  try {
    const auto generator = buildStatsGenerator(publication);
    const auto request = publication.factory->createPublishStatsDetailed();
    // Set before publish, which blocks for the whole call and does its waiting inside it.
    request->timing = publication.timing;
    request->publish(publication.factory->statisticsUrl(), generator);
  } catch (const std::exception& e) {
    log(true, e.what());
  }
}

}  // namespace Plx
