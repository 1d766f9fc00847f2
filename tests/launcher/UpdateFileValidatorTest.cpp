/*
 * Checks that a downloaded installer is accepted only when it is newer than the running version
 * and update information fetched over HTTPS confirms its hash and signature. A typical test puts a
 * file into the Updates folder, sets the XML record that a local server returns, writes the
 * configuration and then builds a validator. writeConfig() has to come before makeValidator(),
 * which hands the currently loaded configuration to both the validator and its HTTP client.
 * Results are read from the return value, from what is left in the Updates folder, and from the
 * requests that the server and the proxy received.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "config/JsonConfig.h"
#include "launcher/LauncherHttpClient.h"
#include "launcher/UpdateFileValidator.h"
#include "http/RetryPolicy.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/PathServer.h"
#include "tests/support/ProcessTestRoot.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestSigningKey.h"
#include "tests/support/TunnelProxy.h"
#include "tests/userlib/update/FixedVersionChecker.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInfoPath = "/tessarin_app/tessarin-app-info.xml";

// The values go in without XML escaping, so they must not contain markup characters. The version
// element is 9.0.0 in each record, yet the tests expect refusals for equal and older installers,
// so those refusals must come from the version in the file name.
std::string infoDocument(const std::string& file, const std::string& sha256, const std::string& signature) {
  return "<tessarin-app>\n  <version>9.0.0</version>\n  <file>" + file + "</file>\n  <location>releases</location>\n"
         "  <sha256>" + sha256 + "</sha256>\n  <signature>" + signature + "</signature>\n</tessarin-app>\n";
}

// The fixed seed makes each call return the same 200077 bytes, so hashes and signatures computed
// from one call fit the result of another. The cast keeps the low eight bits, so zero bytes and
// other non-text values occur.
std::string installerBytes() {
  std::mt19937 random(11);
  std::string bytes(200000 + 77, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The launcher's validator against an HTTPS update stand-in whose certificate a test CA issued; the
// signing key is generated per test and given through "update-signing-key".
class UpdateValidation : public ::testing::Test {
 protected:
  // writeConfig() needs this folder for its file. The Updates folder is not created here; the
  // tests make it when they need it.
  UpdateValidation() {
    ::mkdir(base_.c_str(), 0755);
  }

  // An empty key or REST server leaves its entry out altogether, so the "no key" case runs with a
  // configuration lacking that entry. Each call replaces config_, so a validator built earlier
  // does not pick up the new one. A failed ASSERT in here ends this helper only, not the calling
  // test.
  void writeConfig(const std::string& updateUrl, const std::string& keyPem, const std::string& restServer = "") {
    Json::Value root;
    root["update-url"] = updateUrl;
    if (!restServer.empty()) root["rest-server"] = restServer;
    if (!keyPem.empty()) root["update-signing-key"] = keyPem;
    std::ofstream(base_ + "/TessarinClient.json") << root.toStyledString();
    config_ = std::make_shared<JsonConfig>(fileops::FilePath(base_ + "/TessarinClient.json"));
    ASSERT_TRUE(config_->load());
  }

  std::unique_ptr<UpdateFileValidator> makeValidator(
      const std::string& running, std::shared_ptr<FixedProxyDetector> detector = std::make_shared<FixedProxyDetector>()) {
    rest::http_client::context context(2, 10);
    // Replaces the wait between retries with nothing, so the unreachable-server case does not
    // spend time sleeping.
    context.retryPolicy()->setSleep([](std::uint32_t) {});
    auto http = std::make_shared<LauncherHttpClient>(config_, std::move(detector), context);
    return std::make_unique<UpdateFileValidator>(config_, fileops::FilePath(base_),
                                                 std::make_shared<FixedVersionChecker>(running), http);
  }

  void putUpdate(const std::string& name, const std::string& bytes) {
    fs::create_directories(updates_);
    std::ofstream(updates_ + "/" + name, std::ios::binary) << bytes;
  }

  // Declaration order matters from here on: base_ is built from root_, updates_ from base_, the
  // server certificate from the CA, and the server from that certificate.
  TempFolder root_;
  const std::string base_ = root_.file("app");
  const std::string updates_ = base_ + "/Updates";
  // The trust store is loaded once per process: every test's server chains to the process's root.
  const TestCertificate& ca_ = processTestRoot();
  // Clients connect by address, and TLS host checking matches an address against an IP entry in
  // the certificate, hence the "IP:" name beside the common name.
  TestCertificate serverCertificate_ = makeTestCertificate("127.0.0.1", &ca_, "IP:127.0.0.1");
  PathServer server_{ServerTls{serverCertificate_.certificatePem, serverCertificate_.keyPem, ""}};
  std::shared_ptr<JsonConfig> config_;
};

}  // namespace

TEST(InstallerName, VersionIsReadFromStrictNamesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"TessarinApp_Installer_3.2.15.exe", "3.2.15"},   {"TessarinApp_Installer_3.2.15.7.exe", "3.2.15"},
      {"TessarinApp_Installer_2.4.exe", "2.4"},         {"TessarinApp_Installer.exe", ""},
      {"TessarinApp_Installer_.exe", ""},               {"TessarinApp_Installer_1.2.exe.bat", ""},
      {"../TessarinApp_Installer_9.exe", ""},           {"sub/TessarinApp_Installer_9.exe", ""},
      {"TessarinApp_Installer_9a.exe", ""},             {"xTessarinApp_Installer_9.exe", ""},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(UpdateFileValidator::versionOfInstallerName(name), version) << name;
}

// The server is reachable and a key is configured, so the absence of requests comes down to the
// empty folder and not to a failed connection.
TEST_F(UpdateValidation, EmptyUpdatesFolderMakesNoRequestAndDeletesNothing) {
  writeConfig(server_.hostAndPort(), TestSigningKey().publicKeyPem());
  fs::create_directories(updates_);
  EXPECT_FALSE(makeValidator("1.0")->validate());
  EXPECT_TRUE(fs::is_directory(updates_));
  EXPECT_TRUE(server_.requestLines().empty());
}

TEST_F(UpdateValidation, OnlyANewerHashedAndSignedInstallerIsAccepted) {
  const TestSigningKey key;
  const TestSigningKey otherKey;
  // In its case this key signs the right bytes and its own public key is configured, so the
  // signature matches and the curve is what causes the refusal.
  const TestSigningKey otherCurve("P-384");
  const std::string bytes = installerBytes();
  const std::string hash = sha256Hex(bytes);
  const std::string good = key.sign(bytes);
  std::string upper = hash;
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // "file" and "onDisk" are separate so that the record can name something other than what lies in
  // the folder.
  struct Case {
    const char* what;
    std::string running;
    std::string file;     // the record's "file"
    std::string onDisk;   // the name written into Updates
    std::string sha256;
    std::string signature;
    std::string keyPem;   // "update-signing-key"
    bool reachable;
    bool accepted;
  };
  const std::string name = "TessarinApp_Installer_2.4.1.exe";
  const std::string pem = key.publicKeyPem();
  // The first row is the accepted baseline, and the others depart from it. In "missing file" the
  // folder holds 2.4.2 while the record names 2.4.1, so the folder is not empty but the named file
  // is absent. The rows with a path in the name still have the plain file on disk, so the name
  // itself must be refused. Line breaks and blanks inside a signature are tolerated, but trailing
  // text such as "#tail" is not.
  const Case cases[] = {
      {"newer, hashed, signed", "2.4", name, name, hash, good, pem, true, true},
      {"equal version", "2.4.1", name, name, hash, good, pem, true, false},
      {"older than running", "2.4.1", "TessarinApp_Installer_2.4.exe", "TessarinApp_Installer_2.4.exe", hash, good,
       pem, true, false},
      {"no version in name", "1.0", "TessarinApp_Installer.exe", "TessarinApp_Installer.exe", hash, good, pem, true,
       false},
      {"sha256 in capitals", "2.4", name, name, upper, good, pem, true, false},
      {"server unreachable", "2.4", name, name, hash, good, pem, false, false},
      {"missing file", "2.4", name, "TessarinApp_Installer_2.4.2.exe", hash, good, pem, true, false},
      {"no signature", "2.4", name, name, hash, "", pem, true, false},
      {"signature of another key", "2.4", name, name, hash, otherKey.sign(bytes), pem, true, false},
      {"signature over other bytes", "2.4", name, name, hash, key.sign(bytes + "x"), pem, true, false},
      {"cut signature", "2.4", name, name, hash, good.substr(0, good.size() / 2), pem, true, false},
      {"signature not Base64", "2.4", name, name, hash, "!!!!", pem, true, false},
      {"text after the signature", "2.4", name, name, hash, good + "#tail", pem, true, false},
      {"signature wrapped over lines", "2.4", name, name, hash, "\n  " + good.substr(0, 64) + "\n  " + good.substr(64) + "\n",
       pem, true, true},
      {"key of another curve", "2.4", name, name, hash, otherCurve.sign(bytes),
       otherCurve.publicKeyPem(), true, false},
      {"no key", "2.4", name, name, hash, good, "", true, false},
      {"name with ..", "2.4", "../TessarinApp_Installer_2.4.1.exe", name, hash, good, pem, true, false},
      {"name with /", "2.4", "x/TessarinApp_Installer_2.4.1.exe", name, hash, good, pem, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An accepted row leaves its folder in place, so it is cleared before the next file is
    // written.
    fs::remove_all(updates_);
    putUpdate(c.onDisk, bytes);
    server_.setBody(kInfoPath, infoDocument(c.file, c.sha256, c.signature));
    // Port 1 on the local host stands for an unreachable server, as nothing is expected to listen
    // there.
    writeConfig(c.reachable ? server_.hostAndPort() : "127.0.0.1:1", c.keyPem);
    const bool accepted = makeValidator(c.running)->validate();
    EXPECT_EQ(accepted, c.accepted);
    // A refused download is gone with its folder; an accepted one is left as it was.
    EXPECT_EQ(fs::exists(updates_), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(fs::file_size(updates_ + "/" + name), bytes.size());
    }
  }
}

TEST_F(UpdateValidation, TheCopyThatRunsIsCheckedAgain) {
  const TestSigningKey key;
  const std::string bytes = installerBytes();
  const std::string name = "TessarinApp_Installer_3.0.exe";
  putUpdate(name, bytes);
  server_.setBody(kInfoPath, infoDocument(name, sha256Hex(bytes), key.sign(bytes)));
  writeConfig(server_.hostAndPort(), key.publicKeyPem());
  auto validator = makeValidator("2.0");
  // The copy checks below are made on a validator that has already accepted the download, so this
  // step has to succeed first.
  ASSERT_TRUE(validator->validate());
  // The copy lies outside Updates and its name carries no version, so the checks have to go by its
  // content.
  const std::string copy = root_.file("copy.exe");
  std::string changed = bytes;
  // Flips a single bit and keeps the length, so comparing sizes could not detect the change.
  changed[1000] ^= 1;
  struct Case {
    const char* what;
    std::string content;
    bool exists;
    bool valid;
  };
  const Case cases[] = {
      {"the same bytes", bytes, true, true},
      {"one byte changed", changed, true, false},
      {"one byte more", bytes + "x", true, false},
      {"no file", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(copy);
    if (c.exists) std::ofstream(copy, std::ios::binary) << c.content;
    // The same expectation applies to the hash check and the signature check; a missing file has
    // to make both return false instead of throwing.
    EXPECT_EQ(validator->isCopyValid(fileops::FilePath(copy)), c.valid);
    EXPECT_EQ(validator->isSignatureValid(fileops::FilePath(copy)), c.valid);
  }
}

// The launcher runs no proxy service: its HTTP client asks its own detector for the proxy of the
// service's API host and, when the detector names one, fetches the update information through it
// (a CONNECT tunnel to the update server); otherwise it goes direct.
TEST_F(UpdateValidation, FetchesThroughTheProxyOfTheApiHost) {
  const TestSigningKey key;
  const std::string bytes = installerBytes();
  const std::string name = "TessarinApp_Installer_3.0.exe";
  server_.setBody(kInfoPath, infoDocument(name, sha256Hex(bytes), key.sign(bytes)));
  for (const bool viaProxy : {true, false}) {
    SCOPED_TRACE(viaProxy ? "a proxy is set" : "no proxy");
    TunnelProxy proxy(200);
    // An empty string makes the detector name no proxy. The proxy itself runs in both rounds, so
    // an empty list of connections shows that it was passed over.
    auto detector =
        std::make_shared<FixedProxyDetector>(viaProxy ? "http://127.0.0.1:" + std::to_string(proxy.port()) : "");
    fs::remove_all(updates_);
    putUpdate(name, bytes);
    writeConfig(server_.hostAndPort(), key.publicKeyPem(), "tessarin.example");
    // The server outlives both rounds and keeps its request lines, so the count is taken as a
    // difference: exactly one more request per validation.
    const std::size_t requestsBefore = server_.requestLines().size();
    EXPECT_TRUE(makeValidator("2.0", detector)->validate());
    // Through the tunnel the request names its target in absolute form.
    const std::vector<std::string> lines = server_.requestLines();
    ASSERT_EQ(lines.size(), requestsBefore + 1);
    EXPECT_EQ(lines.back(), std::string("GET ") + (viaProxy ? "https://" + server_.hostAndPort() : "") + kInfoPath +
                                " HTTP/1.1");
    ASSERT_FALSE(detector->asked().empty());
    for (const std::string& url : detector->asked()) EXPECT_EQ(url, "https://api.tessarin.example");
    const std::vector<std::string> tunnels = proxy.received();
    if (viaProxy) {
      // One tunnel has to be enough for the whole validation, and it must lead to the update
      // server's own port, not to the API host that the detector was asked about.
      ASSERT_EQ(tunnels.size(), 1u);
      EXPECT_EQ(tunnels[0].rfind("CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " HTTP/1.1\r\n", 0), 0u)
          << tunnels[0];
    } else {
      EXPECT_TRUE(tunnels.empty());
    }
  }
}
