/*
 * Moves the statistics URL and omit list out of a local settings object at construction; each
 * request takes the helper current at its creation.
 */
#include "sdk/APIRequestFactory.h"

#include "sdk/TransferLibrary.h"
#include "sdk/WebApiSettings.h"

namespace Plx {

APIRequestFactory::APIRequestFactory() {
  WebApiSettings settings = webApiSettings();
  statisticsUrl_ = std::move(settings.statisticsUrl);
  omit_ = std::move(settings.statisticsOmit);
}

std::shared_ptr<APIRequestPublishStatsDetailed> APIRequestFactory::createPublishStatsDetailed() const {
  return std::make_shared<APIRequestPublishStatsDetailed>(getHttpHelper());
}

}  // namespace Plx
