#include "http/ProxyDetectorFactory.h"

#include "http/WinProxyDetector.h"

std::shared_ptr<Proxy::IProxyDetector> ProxyDetectorFactory::create() {
  return std::make_shared<Proxy::WinProxyDetector>();
}
