#pragma once
// The user process's modules that an update check works with, around an HTTPS update server on
// loopback: the configuration ("update-url" that server, whose certificate a test CA in the process's
// certificate stores issued; "update-signing-key" a test key of the fixture; analytics to a loopback
// sink), the HTTP client module, the proxy service
// (no proxy) and the application folder, each registered in the ServiceContainer. A test fixture
// derives from it first, so that the modules stand before its own members and go after them.
// The server's certificate is issued by the process's test root: the trust store is loaded once per
// process, whatever test comes first.

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/AppPathConfigurator.h"
#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "http/RetryPolicy.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/PathServer.h"
#include "tests/support/ProcessTestRoot.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestSigningKey.h"

class UpdateServerModules {
 protected:
  UpdateServerModules() {
    ::mkdir(base_.c_str(), 0755);
    writeConfig("");
    ServiceContainer::registerInstance<IJsonConfig>(&config_);
    ServiceContainer::registerInstance<ProxyService>(&proxyService_);
    ServiceContainer::registerInstance<IHttpClientAdapter>(http_.get());
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths_);
  }
  ~UpdateServerModules() {
    http_->stop();
    http_->cleanup();
    ServiceContainer::clear();
  }
  UpdateServerModules(const UpdateServerModules&) = delete;
  UpdateServerModules& operator=(const UpdateServerModules&) = delete;

  // The configuration file with "update-url" (`host`, the fixture's server by default), the signing key
  // and `extra` members; loaded again.
  void writeConfig(const std::string& extra, const std::string& host = "") {
    std::string key = signingKey_.publicKeyPem();
    for (std::size_t at = 0; (at = key.find('\n', at)) != std::string::npos; at += 2) key.replace(at, 1, "\\n");
    std::ofstream(base_ + "/TessarinClient.json")
        << "{\"update-url\": \"" << (host.empty() ? server_.hostAndPort() : host) << "\", \"update-signing-key\": \""
        << key << "\"" << extra << "}";
    EXPECT_TRUE(config_.load());
  }

  // The "sha256" and "signature" elements of an information document that publishes `installer`,
  // signed with the fixture's key.
  std::string publishedAs(const std::string& installer) const {
    return "  <sha256>" + sha256Hex(installer) + "</sha256>\n  <signature>" + signingKey_.sign(installer) +
           "</signature>\n";
  }

  // Two workers, retries without their sleeps.
  static rest::http_client::context quickContext() {
    rest::http_client::context context(2, 10);
    context.retryPolicy()->setSleep([](std::uint32_t) {});
    return context;
  }

  TestSigningKey signingKey_;
  TempFolder root_;
  const std::string base_ = root_.file("app");
  const TestCertificate& ca_ = processTestRoot();
  TestCertificate serverCertificate_ = makeTestCertificate("127.0.0.1", &ca_, "IP:127.0.0.1");
  PathServer server_{ServerTls{serverCertificate_.certificatePem, serverCertificate_.keyPem, ""}};
  AnalyticsSink sink_;
  AnalyticsUrlConfig config_{base_ + "/TessarinClient.json", sink_.url()};
  ProxyService proxyService_{std::make_shared<FixedProxyDetector>()};
  std::unique_ptr<HttpClient> http_ = std::make_unique<HttpClient>(quickContext());
  AppPathConfigurator paths_{fileops::FilePath(base_)};
};
