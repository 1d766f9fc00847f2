/*
 * Supplies the default reporter factory; each call of it builds a separate reporter.
 */
#include "userlib/update/AnalyticsReporterFactory.h"

#include "http/GAReporterImpl.h"

AnalyticsReporterFactory gaReporterFactory() {
  return [](const std::string& analyticsUrl) -> std::shared_ptr<IGAReporter> {
    return std::make_shared<GAReporterImpl>(analyticsUrl);
  };
}
