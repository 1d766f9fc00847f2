// The analytics reporter's proxy steps.
#include "http/GAReporterImpl.h"

#include "http/HttpClient.h"
#include "http/Proxy.h"
#include "http/RestLogMask.h"
#include "logging/Logger.h"
#include "modules/ProxyService.h"
#include "modules/ServiceContainer.h"

ProxyService* GAReporterImpl::proxyService() { return ServiceContainer::resolve<ProxyService>(); }

void GAReporterImpl::refreshProxy() { setProxy(proxyService()->currentProxy()); }

void GAReporterImpl::setProxy(const std::shared_ptr<Proxy::Proxy>& proxy) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!client_) return;
  const std::string text = proxy ? proxy->urlText() : std::string();
  client_->setProxy(proxy ? std::make_shared<rest::http_proxy>(rest::http_proxy{rest::url::fromString(text)}) : nullptr);
  // A proxy address may carry a user name and password.
  if (log_->is_enabled(logger::trace))
    log_->trace("setting the proxy to the httpClient to ", rest::maskUrlCredentials(text));
}
