// The update service's view of the browser server's certificate: the chain the server's identity
// serves at the time of each read.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "modules/base/ServiceContainer.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/StubJsonConfig.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "userlib/browser/IdentityCertificateSource.h"
#include "userlib/browser/WSBrowserIdentity.h"

namespace {

struct FilesConfig : StubJsonConfig {
  FilesConfig() : StubJsonConfig("info") {}
  std::string getWsBrowserCertFile() const override { return certificate; }
  std::string getWsBrowserKeyFile() const override { return key; }
  std::string certificate, key;
};

}  // namespace

TEST(IdentityCertificateSource, ReadsTheChainTheServerServesAtEachCall) {
  TempFolder folder;
  const TestCertificate first = makeTestCertificate("localhost"), second = makeTestCertificate("localhost");
  FilesConfig config;
  config.certificate = folder.write("cert.pem", first.certificatePem);
  config.key = folder.write("key.pem", first.keyPem);
  const BrowserCertificateSource source = identityCertificateSource(std::make_shared<WSBrowserIdentity>(folder.path()));

  EXPECT_EQ(errorOf<std::out_of_range>(source), "invalid map<K, T> key");  // no configuration registered
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  EXPECT_EQ(source(), first.certificatePem);
  folder.write("cert.pem", second.certificatePem);
  folder.write("key.pem", second.keyPem);
  EXPECT_EQ(source(), second.certificatePem);  // replaced files count from the next read
  config.key.clear();                          // one of the two files only: no identity
  EXPECT_EQ(errorOf<std::runtime_error>(source), "The browser server has no certificate to read");
  ServiceContainer::unregister<IJsonConfig>();
}
