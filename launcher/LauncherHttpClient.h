#pragma once
// LauncherHttpClient: the HTTP client module of the launcher, which runs no proxy service: before
// each call it asks its own proxy detector for the proxy of the service's API host ("https://" +
// "api." + "rest-server") and sends through that proxy when the detector names one, direct
// otherwise. Its module name stays "HttpClient".

#include <memory>

#include "http/HttpClientModule.h"

class IJsonConfig;
namespace Proxy {
class IProxyDetector;
}

class LauncherHttpClient : public HttpClient {
 public:
  // The detector of the current user's proxy settings.
  explicit LauncherHttpClient(std::shared_ptr<IJsonConfig> config);
  // A given detector and client context (tests).
  LauncherHttpClient(std::shared_ptr<IJsonConfig> config, std::shared_ptr<Proxy::IProxyDetector> detector,
                     const rest::http_client::context& context);

  // The URL whose proxy is looked up.
  std::string apiUrl() const;
  std::shared_ptr<rest::http_proxy> currentProxy() override;

 private:
  std::shared_ptr<Proxy::IProxyDetector> detector_;
  std::shared_ptr<IJsonConfig> config_;
};
