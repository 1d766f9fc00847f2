// The program TessarinClient.exe started in a temporary application folder (its local server on a
// free port, the certificate made beforehand or, for the first start after an install, not; the
// installation's keys in a file of the test), reached from the test process over the local link; its
// main routine in-process for the socket start-up failure; the version line's text.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/ClientMain.h"
#include "client/ProductVersion.h"
#include "common/AppEnvironment.h"
#include "config/JsonConfig.h"
#include "modules/LocalCertificateFiles.h"
#include "modules/WSUserConnector.h"
#include "modules/base/ServiceContainer.h"
#include "platform/SocketStartup.h"
#include "tests/client/ClientProcess.h"
#include "tests/client/LinkPeer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempFolder.h"

using client::WSCertGenerator;

namespace {

using client_test::ClientProcess;
using client_test::readFile;

TEST(ClientProgram, LogsItsVersionAndFolderAndEndsCleanlyOnAStopRequest) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempFolder folder;
    const std::string log = folder.file("Logs/TessarinClient.log");
    ClientProcess client(folder);
    ASSERT_TRUE(pollUntil([&] { return readFile(log).find("Tessarin App Started") != std::string::npos; },
                          std::chrono::seconds(60)));
    client.signal(sig);
    EXPECT_EQ(client.wait(), 0);
    const std::string text = readFile(log);
    EXPECT_NE(text.find("[Main-INFO] TessarinClient Version " + client::readProductVersion("TessarinClient.exe") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Main-INFO] Detected executable path: " + folder.path() + "\n"), std::string::npos);
    const auto shutdown = text.find("Handle Shutdown Command");
    const auto terminated = text.find("[Main-INFO] Application terminated =====================");
    EXPECT_NE(shutdown, std::string::npos);
    EXPECT_NE(terminated, std::string::npos);
    EXPECT_LT(shutdown, terminated);
    EXPECT_TRUE(std::filesystem::exists(folder.file("TessarinClient.json")));  // the configuration was read
  }
}

// The client a build ships reads none of the test seams of the environment: program names that would
// stop a tests' variant do not stop it, and neither a start nor a failure before its log writes the
// message box file or reads the dialog script that the variables name.
TEST(ClientProgram, TheShippedProgramReadsNoTestSeam) {
  for (const bool logsIsAFile : {false, true}) {
    SCOPED_TRACE(logsIsAFile ? "Logs is a file" : "a normal start");
    TempFolder folder;
    const ScopedVariable names("TESSARIN_PROGRAM_NAMES", "client=a/b.exe");
    const ScopedVariable boxes("TESSARIN_MESSAGEBOX_LOG", folder.file("boxes.log").c_str());
    const ScopedVariable dialogs("TESSARIN_FILE_DIALOG_SCRIPT", folder.file("dialogs.json").c_str());
    if (logsIsAFile) folder.write("Logs", "not a folder");
    const std::string log = folder.file("Logs/TessarinClient.log");
    ClientProcess client(folder);
    if (logsIsAFile) {
      EXPECT_NE(client.wait(), 0);
    } else {
      ASSERT_TRUE(pollUntil([&] { return readFile(log).find("Tessarin App Started") != std::string::npos; },
                            std::chrono::seconds(60)));
      client.signal(SIGTERM);
      EXPECT_EQ(client.wait(), 0);
      EXPECT_EQ(readFile(log).find("TESSARIN_PROGRAM_NAMES"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(folder.file("boxes.log")));
  }
}

// A peer of the same installation (the project's connector in this test process) begins a session
// with the running program and is closed with 1001 when the program stops.
TEST(ClientProgram, ServesTheLocalLinkToAPeerOfTheSameInstallation) {
  TempFolder folder;
  const std::string log = folder.file("Logs/TessarinClient.log");
  ClientProcess client(folder);
  const auto environment = AppEnvironment::create(fileops::FilePath(folder.path()));
  const std::string certificate = readFile(environment->getCertFile().getUtf8String());
  link_test::LinkPeer peer(environment, client.port());
  // The server listens once the program is ready.
  ASSERT_TRUE(pollUntil([&] { return peer.connect(); }, std::chrono::seconds(60)));
  peer.beginSession();
  peer.start();
  ASSERT_TRUE(peer.waitSession());
  EXPECT_EQ(peer.states(), (std::vector<std::string>{"begun"}));
  EXPECT_EQ(peer.sessionId().size(), 36u);
  ASSERT_TRUE(pollUntil([&] { return readFile(log).find("Started session with TessarinUser, id: " + peer.sessionId()) !=
                                     std::string::npos; }));

  client.signal(SIGTERM);
  EXPECT_TRUE(pollUntil([&] { return peer.connector->getStatus() == NOT_CONNECTED; }));
  EXPECT_EQ(client.wait(), 0);
  // The certificate made beforehand served: nothing was repaired or reported.
  EXPECT_EQ(readFile(environment->getCertFile().getUtf8String()), certificate);
}

struct PortConfig : JsonConfig {
  explicit PortConfig(std::uint16_t port) : JsonConfig(fileops::FilePath()), port(port) {}
  std::uint16_t getApiPort() const override { return port; }
  std::string getAnalyticsUrl() const override { return "http://127.0.0.1:9/analytics"; }
  std::uint16_t port;
};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The first start after an install, with the user process's connector dialling from the launch on (as
// the launcher starts them together) and a retry pause of five minutes: its attempt before the
// program has made its pair fails, and the program is dialled again as soon as it listens with the
// pair it made, never a pause later. The pair is made once: the handshakes use it as it is.
TEST(ClientProgram, TheFirstStartAfterAnInstallIsLinkedAsSoonAsItListensWithThePairItMade) {
  TempFolder folder;
  LineCapture capture;
  logger::get_logger("WSConnector")->set_level(logger::trace);
  const std::string log = folder.file("Logs/TessarinClient.log");
  ClientProcess client(folder, "\"log-level\": \"debug\"", ClientProcess::Certificate::None);
  const auto environment = AppEnvironment::create(fileops::FilePath(folder.path()));
  PortConfig config(client.port());
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  std::atomic<bool> connected{false};
  {
    WSUserConnector connector(environment);
    connector.setConnectedCallback([&] { connected = true; });
    connector.setRetryPause(std::chrono::minutes(5));
    connector.initialize();
    connector.start();
    EXPECT_TRUE(pollUntil([&] { return connected.load(); }, std::chrono::seconds(60)));
    connector.setConnectedCallback({});
    connector.stop();
    connector.cleanup();
  }
  ServiceContainer::clear();
  std::size_t failed = 0;
  for (const std::string& line : capture.lines()) failed += line.find("agentCommState = FAILED_NOT_CONNECTED") != std::string::npos;
  EXPECT_GE(failed, 1u) << "the connector's first attempt came after the program listened: nothing shown";

  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0);
  const std::string text = readFile(log);
  EXPECT_EQ(countOf(text, "SSL_WS: Creating new certs"), 1u) << text;
  EXPECT_EQ(countOf(text, "Deleting certs"), 0u) << text;
  const LocalCertificatePair pair = LocalCertificateFiles(environment).read();
  EXPECT_TRUE(LocalCertificateFiles::matches(pair.certificatePem, pair.keyPem));
}

TEST(ClientMain, AFailedSocketStartUpGivesOneErrorLineAndAFailureExit) {
  TempFolder folder;
  platform::setSocketStartupResultForTest(10091);
  client::ClientMainHooks hooks;
  hooks.executableFolder = [&] { return fileops::FilePath(folder.path()); };
  bool controllerMade = false;
  hooks.makeController = [&](const std::string&) {
    controllerMade = true;
    return std::unique_ptr<client::ProcessControllerServer>();
  };
  const int result = client::clientMain(hooks);
  platform::setSocketStartupResultForTest(std::nullopt);
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(controllerMade);
  const std::string text = readFile(folder.file("Logs/TessarinClient.log"));
  std::size_t errors = 0;
  for (std::size_t at = text.find("-ERROR]"); at != std::string::npos; at = text.find("-ERROR]", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << text;
  EXPECT_NE(text.find("[Main-ERROR] Tessarin Client failed to handle error: Unable to send or receive http requests. "
                      "WASStartup failed with error: 10091\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TessarinClient Version"), std::string::npos);
}

TEST(ProductVersion, ThreeNumbersOfTheProductVersionOrTheDefault) {
  const struct {
    const char* version;
    const char* shown;
  } cases[] = {{"3.4.5.6", "3.4.5"}, {"3.4.5", "3.4.5"}, {"7.2", "7.2.0"}, {"", "1.0.0.0"}, {"none", "1.0.0.0"}};
  for (const auto& c : cases) EXPECT_EQ(client::productVersionFrom(c.version), c.shown) << c.version;
  EXPECT_EQ(client::readProductVersion("TessarinClient.exe"), client::productVersionFrom(TESSARIN_VERSION));
}

}  // namespace
