/*
 * Checks the trust store that collects certificates from named stores and puts them into an SSL
 * context, along with the shared OpenSSL instance and the log line describing a certificate. Tests
 * point environment variables at a temporary folder, fill it with certificates made on the spot
 * and apply a store to a context. Real chain verification then shows what the context trusts, and
 * captured log lines show how often the stores were read. Loading happens on apply, so the
 * environment and the files must be in place before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/OpensslInstance.h"
#include "http/DescribeCertificate.h"
#include "http/WinOpensslTruststore.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace {

// Lets unique_ptr release a context through OpenSSL instead of delete, also when a failed ASSERT
// leaves a test early.
struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

// A new context starts with an empty trust set, so whatever it verifies later comes from the store
// applied to it.
Context newClientContext() { return Context(SSL_CTX_new(TLS_client_method())); }

// Counts lines, not occurrences: a line that holds the text twice counts once.
int countLines(const LineCapture& capture, const std::string& part) {
  const auto lines = capture.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

X509* parsePem(const std::string& pem) {
  // The BIO reads straight from the string without copying it, so the string must live until
  // BIO_free. Only the first certificate is parsed; the caller must free it, and gets null if
  // there is none.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificate;
}

// True when the context's trust set verifies the certificate.
bool verifies(SSL_CTX* context, const TestCertificate& certificate) {
  X509* parsed = parsePem(certificate.certificatePem);
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  // The context keeps ownership of its trust set. No extra chain is passed (the last argument is
  // null), so an issuer has to be in the trust set itself.
  X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(context), parsed, nullptr);
  const bool ok = X509_verify_cert(verify) == 1;
  // The verification context refers to the parsed certificate, so it is freed first.
  X509_STORE_CTX_free(verify);
  X509_free(parsed);
  return ok;
}

// Stores under a test folder; every test runs in a process of its own, so the environment is ours.
class Truststore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSARIN_CERT_STORES", temp_.path().c_str(), 1);
    logger::get_logger("win_openssl_truststore")->set_level(logger::trace);
    // The lines for single certificates are written at trace level, and a test counts them.
    logger::get_logger("SSLhelper")->set_level(logger::trace);
  }
  // The result is ignored because the folder may exist already: putFile calls this for each file,
  // and CA gets two.
  void makeStore(const std::string& name) { ::mkdir(temp_.file(name).c_str(), 0700); }
  void putFile(const std::string& store, const std::string& file, const std::string& content) {
    makeStore(store);
    temp_.write(store + "/" + file, content);
  }

  TempFolder temp_;
  LineCapture capture_;
};

}  // namespace

TEST(OpensslInstance, OneInstanceForManyThreads) {
  // Each thread writes a slot of its own, so no lock is needed. The vector has its full size from
  // the start, which keeps the captured references valid.
  std::vector<std::shared_ptr<SSLhelper::openssl_instance>> seen(16);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = SSLhelper::openssl_instance::get(); });
  for (auto& t : threads) t.join();
  for (const auto& instance : seen) EXPECT_EQ(instance.get(), seen[0].get());
  EXPECT_EQ(SSLhelper::openssl_instance::get().get(), seen[0].get());
  EXPECT_NE(EVP_get_cipherbyname("aes-256-ctr"), nullptr);
  EXPECT_NE(EVP_get_digestbyname("sha256"), nullptr);
}

TEST_F(Truststore, LoadsAllStoresOnceAndTrustsThem) {
  const TestCertificate root = makeTestCertificate("Test Root", nullptr, "", true);
  const TestCertificate personal = makeTestCertificate("Personal");
  const TestCertificate leaf = makeTestCertificate("Leaf", &root);
  const TestCertificate stranger = makeTestCertificate("Stranger");
  // The leading text must be skipped and both certificates read, not just the first.
  putFile("ROOT", "bundle.pem", "comment before\n" + root.certificatePem + personal.certificatePem);
  putFile("MY", "personal.der", std::string(personal.certificateDer.begin(), personal.certificateDer.end()));
  putFile("CA", "root.pem", root.certificatePem);
  putFile("CA", "zz-garbage.crt", "not a certificate at all");
  // Opening this file as a folder fails, which must not keep the other stores from loading.
  temp_.write("TRUST", "a file where a folder should be");

  // The process's shared store is one object; what it does on first use is a store's own, tried on
  // a store of this test (the shared one may have been loaded by an earlier test of the process).
  ASSERT_EQ(SSLhelper::win_openssl_truststore::shared().get(), SSLhelper::win_openssl_truststore::shared().get());
  auto store = std::make_shared<SSLhelper::win_openssl_truststore>();
  Context first = newClientContext();
  store->apply(first.get());
  // Duplicates are kept: root twice (ROOT and CA), personal twice (ROOT and MY).
  EXPECT_EQ(store->size(), 4u);
  // The leaf was never stored and verifies through its issuer, the root. The personal certificate
  // is its own issuer and verifies because it is stored; the stranger has neither.
  EXPECT_TRUE(verifies(first.get(), leaf));
  EXPECT_TRUE(verifies(first.get(), personal));
  EXPECT_FALSE(verifies(first.get(), stranger));

  EXPECT_EQ(countLines(capture_, "[win_openssl_truststore-INFO] loading certificates from system"), 1)
      << capture_.lines().front();
  for (const char* name : {"ROOT", "MY", "CA", "TRUST"})
    EXPECT_TRUE(capture_.hasLineEndingWith(std::string("loading trusted certificates from certificate store: ") + name));
  EXPECT_TRUE(capture_.hasLineEndingWith("error loading certificate from certificate store \"TRUST\". Error: Not a directory"));
  // The single error is the one for TRUST; the garbage file in CA adds no such line.
  EXPECT_EQ(countLines(capture_, "error loading"), 1);
  EXPECT_EQ(countLines(capture_, "Certificate:  Subject and Issuer: '/CN=Test Root'"), 2);
  EXPECT_EQ(countLines(capture_, "Certificate:  Subject and Issuer: '/CN=Personal'"), 2);

  // Later contexts get the cached certificates without reading the stores again.
  Context second = newClientContext();
  store->apply(second.get());
  EXPECT_TRUE(verifies(second.get(), leaf));
  EXPECT_EQ(countLines(capture_, "loading certificates from system"), 1);
}

TEST_F(Truststore, EmptyStoresReloadOnEveryContext) {
  for (const char* name : {"ROOT", "MY", "CA"}) makeStore(name);  // TRUST missing: empty as well
  SSLhelper::win_openssl_truststore store;
  Context first = newClientContext(), second = newClientContext();
  store.apply(first.get());
  store.apply(second.get());
  EXPECT_EQ(store.size(), 0u);
  // An empty result is not kept as loaded, so both applies read the stores. With certificates
  // found, the count stays at 1.
  EXPECT_EQ(countLines(capture_, "loading certificates from system"), 2);
  // A missing folder counts as empty and is no error, unlike a file in the folder's place.
  EXPECT_EQ(countLines(capture_, "error"), 0);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(second.get()))), 0);
}

TEST_F(Truststore, ConcurrentContextsLoadOnce) {
  const TestCertificate root = makeTestCertificate("Root", nullptr, "", true);
  const TestCertificate leaf = makeTestCertificate("Leaf", &root);
  putFile("ROOT", "root.pem", root.certificatePem);
  // A store of this test, used as the shared one is: the shared one may be loaded already.
  auto store = std::make_shared<SSLhelper::win_openssl_truststore>();
  std::vector<std::thread> threads;
  // Atomic because all eight threads may count at the same time.
  std::atomic<int> verified{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      Context context = newClientContext();
      // The threads race for the first load. Those that lose must still get the certificates:
      // going on with an empty set would leave the count below 8.
      store->apply(context.get());
      if (verifies(context.get(), leaf)) ++verified;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), 8);
  EXPECT_EQ(countLines(capture_, "loading certificates from system"), 1);
}

// Does without the fixture, whose environment variable would replace the default locations tried
// here.
TEST(TruststoreDefaults, RootIsTheSystemBundleAndUserStoresStartEmpty) {
  TempFolder temp;
  ::unsetenv("TESSARIN_CERT_STORES");
  ::unsetenv("APPDATA");
  ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
  const TestCertificate a = makeTestCertificate("A"), b = makeTestCertificate("B");
  ::setenv("SSL_CERT_FILE", temp.write("bundle.crt", a.certificatePem + b.certificatePem).c_str(), 1);
  LineCapture capture;
  {
    SSLhelper::win_openssl_truststore store;
    Context context = newClientContext();
    store.apply(context.get());
    // Both certificates come from the bundle named by SSL_CERT_FILE. The user folders do not exist
    // yet, which logs no error.
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(countLines(capture, "error"), 0);
  }
  // A personal store in the user's data folder joins in.
  ::mkdir((temp.path() + "/Tessarin").c_str(), 0700);
  ::mkdir((temp.path() + "/Tessarin/certificates").c_str(), 0700);
  ::mkdir((temp.path() + "/Tessarin/certificates/MY").c_str(), 0700);
  temp.write("Tessarin/certificates/MY/mine.pem", makeTestCertificate("Mine").certificatePem);
  ::setenv("SSL_CERT_FILE", temp.file("missing.crt").c_str(), 1);
  // A new store is needed, since the first has cached its two certificates.
  SSLhelper::win_openssl_truststore store;
  Context context = newClientContext();
  store.apply(context.get());
  // Only the personal certificate counts: the bundle is now missing, which is logged as an error
  // but does not stop MY from loading.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(capture.hasLineEndingWith(
      "error loading certificate from certificate store \"ROOT\". Error: No such file or directory"));
}

TEST(DescribeCertificate, LineForms) {
  SSLhelper::openssl_instance::get();
  LineCapture capture;
  auto log = logger::get_logger("SSLhelper");
  const TestCertificate root = makeTestCertificate("Root", nullptr, "", true);
  const TestCertificate leaf = makeTestCertificate("Leaf", &root);
  X509* rootX509 = parsePem(root.certificatePem);
  X509* leafX509 = parsePem(leaf.certificatePem);

  log->set_level(logger::debug);
  SSLhelper::describeCertificate("Certificate: ", rootX509, true, false);  // trace is off: no line
  EXPECT_TRUE(capture.lines().empty());
  // The last argument decides the level: with false the call above is silent at debug, with true
  // the line is written.
  SSLhelper::describeCertificate("Peer:", leafX509, false, true);
  ASSERT_EQ(capture.lines().size(), 1u);
  // The certificate is made at run time, so the fingerprint is checked by its form only: 64
  // hexadecimal digits, which is 32 bytes.
  EXPECT_TRUE(std::regex_search(capture.lines()[0],
                                std::regex("\\[SSLhelper-DEBUG\\] Peer: Subject: '/CN=Leaf', Issuer: '/CN=Root', "
                                           "Fingerprint: '[0-9a-f]{64}'$")))
      << capture.lines()[0];

  log->set_level(logger::trace);
  SSLhelper::describeCertificate("Certificate: ", rootX509, true, false);
  // Two spaces follow the colon: one ends the title passed in, the other is added after any title,
  // as "Peer:" shows above.
  EXPECT_TRUE(capture.hasLineEndingWith("Certificate:  Subject and Issuer: '/CN=Root'"));
  X509_free(rootX509);
  X509_free(leafX509);
}
