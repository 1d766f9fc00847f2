// The analytics reporter's proxy steps.
#include "http/GAReporterImpl.h"

#include "http/HttpClient.h"
#include "http/Proxy.h"
#include "http/ProxyAddress.h"
#include "http/ProxyService.h"
#include "http/RestLogMask.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"

ProxyService* GAReporterImpl::proxyService() { return ServiceContainer::resolve<ProxyService>(); }

void GAReporterImpl::refreshProxy() { setProxy(proxyService()->currentProxy()); }

void GAReporterImpl::setProxy(const std::shared_ptr<Proxy::Proxy>& proxy) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!client_) return;
  const std::string text = proxy ? proxy->urlText() : std::string();
  // Read as the REST calls read it: an unusable setting throws rest::invalid_proxy_setting (its text
  // masks any credentials) and is never dialled.
  client_->setProxy(proxy ? std::make_shared<rest::http_proxy>(rest::proxyFromSetting(text)) : nullptr);
  // A proxy address may carry a user name and password.
  if (log_->is_enabled(logger::trace))
    log_->trace("setting the proxy to the httpClient to ", rest::maskProxySetting(text));
}
