/*
 * Wraps the search of a derived detector: doDetect finds the proxy, detect completes and logs it.
 */
#include "http/IProxyDetector.h"

#include "http/RestLogMask.h"

namespace Proxy {

IProxyDetector::IProxyDetector() : log_(logger::get_logger("ProxyDetectorItf")) {}

std::shared_ptr<Proxy> IProxyDetector::detect(const std::string& url) {
  auto result = doDetect(url);
  if (result) {
    result->normalizeUrl();
    if (log_->is_enabled(logger::debug))
      log_->debug("Detected proxy setting: ", result->kindName(), " with url: ",
                  rest::maskUrlCredentials(result->urlText()));
  } else if (log_->is_enabled(logger::debug)) {
    log_->debug("No proxy detected");
  }
  return result;
}

}  // namespace Proxy
