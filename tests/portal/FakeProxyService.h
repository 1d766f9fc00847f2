#pragma once
// A proxy service that answers the proxy it is given (none at first) without detecting anything.

#include <memory>
#include <string>

#include "http/Proxy.h"
#include "http/ProxyService.h"
#include "tests/support/FixedProxyDetector.h"

struct FakeProxyService : ProxyService {
  FakeProxyService() : ProxyService(std::make_shared<FixedProxyDetector>()) {}
  std::shared_ptr<Proxy::Proxy> getProxy() override { return proxy ? std::make_shared<Proxy::Proxy>(*proxy) : nullptr; }
  void use(const std::string& url) {
    proxy = std::make_shared<Proxy::Proxy>();
    proxy->setKind(Proxy::Proxy::manual);
    proxy->setUrl(std::u16string(url.begin(), url.end()));
  }
  std::shared_ptr<Proxy::Proxy> proxy;
};
