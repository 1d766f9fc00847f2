#pragma once
#include <memory>

#include "http/IProxyDetector.h"

class ProxyDetectorFactory {
 public:
  // A new detector over the current user's proxy settings.
  static std::shared_ptr<Proxy::IProxyDetector> create();
};
