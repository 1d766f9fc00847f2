#pragma once
// Proxy::IProxyDetector: finds the proxy that applies to one address, and logs what it found.

#include <memory>
#include <string>

#include "http/Proxy.h"
#include "logging/Logger.h"

namespace Proxy {

class IProxyDetector {
 public:
  IProxyDetector();
  virtual ~IProxyDetector() = default;

  // url: the address to be reached, UTF-8. The proxy to use, its url beginning with a scheme and
  // "://"; an empty reference when no proxy applies or detection failed (failures are logged). Throws
  // std::range_error "bad conversion" when url is not valid UTF-8.
  virtual std::shared_ptr<Proxy> detect(const std::string& url);

 protected:
  virtual std::shared_ptr<Proxy> doDetect(const std::string& url) = 0;

  LoggerPtr log_;
};

}  // namespace Proxy
