/*
 * Wraps the shared identity in a callable that looks up the configuration and asks for the chain
 * at each call, so changed settings or replaced files show up without building a new source.
 */
#include "userlib/browser/IdentityCertificateSource.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "userlib/browser/WSBrowserIdentity.h"

BrowserCertificateSource identityCertificateSource(std::shared_ptr<WSBrowserIdentity> identity) {
  return [identity = std::move(identity)] {
    const IJsonConfig* config = ServiceContainer::resolve<IJsonConfig>();
    std::string chain = identity->current(config->getWsBrowserCertFile(), config->getWsBrowserKeyFile()).chainPem;
    if (chain.empty()) throw std::runtime_error("The browser server has no certificate to read");
    return chain;
  };
}
