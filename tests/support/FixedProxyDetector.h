#pragma once
// A proxy detector that answers a fixed proxy (or none, for an empty url) without looking at any
// setting, and counts its detections and keeps the URLs it was asked for. The url may be changed
// between detections.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/IProxyDetector.h"
#include "http/Proxy.h"

struct FixedProxyDetector : Proxy::IProxyDetector {
  explicit FixedProxyDetector(std::string url = "") : url(std::move(url)) {}
  std::shared_ptr<Proxy::Proxy> doDetect(const std::string& asked) override {
    ++detections;
    {
      std::lock_guard<std::mutex> lock(askedMutex);
      askedUrls.push_back(asked);
    }
    if (url.empty()) return nullptr;
    auto proxy = std::make_shared<Proxy::Proxy>();
    proxy->setKind(Proxy::Proxy::manual);
    proxy->setUrl(std::u16string(url.begin(), url.end()));
    return proxy;
  }
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(askedMutex);
    return askedUrls;
  }
  std::string url;
  std::atomic<int> detections{0};

 private:
  mutable std::mutex askedMutex;
  std::vector<std::string> askedUrls;
};
