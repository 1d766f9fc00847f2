/*
 * Builds the launcher's analytics reporter, with the proxy lookup done inside the constructor.
 */
#include "launcher/LauncherGAReporter.h"

#include <exception>

#include "http/IProxyDetector.h"
#include "http/ProxyDetectorFactory.h"
#include "logging/Logger.h"

LauncherGAReporter::LauncherGAReporter(const std::string& analyticsUrl)
    : LauncherGAReporter(analyticsUrl, ProxyDetectorFactory::create()) {}

LauncherGAReporter::LauncherGAReporter(const std::string& analyticsUrl,
                                       const std::shared_ptr<Proxy::IProxyDetector>& detector)
    : GAReporterImpl(analyticsUrl, "LauncherGAReporter") {
  // Covers the lookup and setProxy alike, so a std::exception from either still leaves a usable
  // reporter. `detector` must not be null.
  try {
    setProxy(detector->detect(analyticsUrl));
  } catch (const std::exception& e) {
    if (log()->is_enabled(logger::warning)) log()->warning("Cannot use a proxy for analytics: ", e.what());
  }
}
