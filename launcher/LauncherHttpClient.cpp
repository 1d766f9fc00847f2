/*
 * Supplies the base client's proxy by asking the detector about the API address on each call, so a
 * changed server setting counts from the next call.
 */
#include "launcher/LauncherHttpClient.h"

#include "config/IJsonConfig.h"
#include "http/IProxyDetector.h"
#include "http/Proxy.h"
#include "http/ProxyAddress.h"
#include "http/ProxyDetectorFactory.h"

LauncherHttpClient::LauncherHttpClient(std::shared_ptr<IJsonConfig> config)
    : detector_(ProxyDetectorFactory::create()), config_(std::move(config)) {}

LauncherHttpClient::LauncherHttpClient(std::shared_ptr<IJsonConfig> config,
                                       std::shared_ptr<Proxy::IProxyDetector> detector,
                                       const rest::http_client::context& context)
    : HttpClient(context), detector_(std::move(detector)), config_(std::move(config)) {}

std::string LauncherHttpClient::apiUrl() const { return "https://api." + config_->getRestServer(); }

std::shared_ptr<rest::http_proxy> LauncherHttpClient::currentProxy() {
  const std::shared_ptr<Proxy::Proxy> proxy = detector_->detect(apiUrl());
  // Finding no proxy is a normal result, passed on as null and not as an error.
  if (!proxy) return nullptr;
  return std::make_shared<rest::http_proxy>(rest::proxyFromSetting(proxy->urlText()));
}
