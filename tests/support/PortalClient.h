#pragma once
// The client side of the portal stand-in, for tests that make portal calls through the real HTTP
// module: the stand-in, a ProxyService that names its CONNECT proxy, an HttpClient with quick retries
// (no sleeping), and an installation of the test's own (a registry stand-in file with a Windows
// version, for the User-Agent, and a key file). Construction registers the test's settings (whose
// "rest-server" is PortalStandIn::kDomain) as IJsonConfig, ProxyService and IHttpClientAdapter in the
// ServiceContainer and sets TESSARIN_REGISTRY_FILE and TESSARIN_KEY_FILE; destruction stops the HTTP
// module and undoes both. The notifier stays the test's own.
//
//   Settings settings;                         // declared before the client
//   PortalClient client{settings};
//   client.portal.script("acme.portal.test", "PUT", "/REST/v4.0/portal/acme/...", {200, "{}"});

#include <stdlib.h>

#include <cstdint>
#include <memory>

#include "config/IJsonConfig.h"
#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "http/RetryPolicy.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/PortalStandIn.h"
#include "tests/support/TempFolder.h"

struct PortalClient {
  explicit PortalClient(IJsonConfig& settings) {
    ServiceContainer::registerInstance<IJsonConfig>(&settings);
    installation.write("registry.json",
                       R"({"HKLM": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {"CurrentVersion": "6.3",)"
                       R"( "CurrentMajorVersionNumber": 10, "CurrentMinorVersionNumber": 0}}})");
    ::setenv("TESSARIN_REGISTRY_FILE", installation.file("registry.json").c_str(), 1);
    ::setenv("TESSARIN_KEY_FILE", installation.file("installation.keys").c_str(), 1);
    ServiceContainer::registerInstance<ProxyService>(&proxyService);
    proxyService.initialize();
    ServiceContainer::registerInstance<IHttpClientAdapter>(http.get());
  }
  ~PortalClient() {
    http->stop();
    http->cleanup();
    ServiceContainer::unregister<IHttpClientAdapter>();
    ServiceContainer::unregister<ProxyService>();
    ServiceContainer::unregister<IJsonConfig>();
    ::unsetenv("TESSARIN_KEY_FILE");
    ::unsetenv("TESSARIN_REGISTRY_FILE");
  }
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  static rest::http_client::context quickContext() {
    rest::http_client::context context(2, 10);
    context.retryPolicy()->setSleep([](std::uint32_t) {});
    return context;
  }

  TempFolder installation;
  PortalStandIn portal;
  ProxyService proxyService{std::make_shared<FixedProxyDetector>(portal.proxySetting())};
  std::unique_ptr<HttpClient> http = std::make_unique<HttpClient>(quickContext());
};
