// Two users on one machine, each with the real TessarinClient.exe and TessarinWatchdog.exe in an
// application folder of their own and the same configured api-port: the first user's client takes that
// port, the second user's finds it held by another user's program and listens on a port of its own;
// each user's watchdog finds its own client through its own application folder and holds its session
// there, and each user's side of the link (the user library's, here a peer of the test) uploads a file
// of that user through that user's client to the test transfer server. Run as root, which gives each user's programs a uid of this test's own (setgid and
// setuid before exec); as anyone else the test is skipped. Every program is ended by its process id.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "common/WSCryptography.h"
#include "tests/client/ClientProcess.h"
#include "tests/client/LinkPeer.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "common/AppEnvironment.h"
#include "modules/LocalLinkPort.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/watchdog/UserInstallation.h"

namespace {

using namespace std::chrono_literals;

const std::string P = "com.tessarin.interactivetransfer.engine.";

// An upload of `file` to the test transfer server, into `destination`.
std::string uploadRequest(const TransferServer& server, const std::string& file, const std::string& destination) {
  Json::Value config;
  config[P + "mode"] = "SEND";
  config[P + "url_list"] = "cvtcp://localhost:" + std::to_string(server.port());
  config[P + "user"] = "tester";
  config[P + "password"] = "secret";
  config[P + "ca_certificate"] = server.caCertificatePem();
  config[P + "destination_dir"] = destination;
  config[P + "files"] = file + "\\\\n";
  config[P + "restarts"] = "0";
  Json::Value document;
  document["transferConfig"] = config;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, document);
}

// The user's side of the link, in a forked child running as the user (the connector dials only a
// listener of its own user), dialled where the user's own client published its port, uploads the
// user's file through that client; true once the client reports it completed.
bool uploadThroughOwnClient(const UserInstallation& user, const TransferServer& server,
                            const std::string& destination) {
  const std::string request = uploadRequest(server, user.source(), destination);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.uid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(kCannotDropPrivileges);
    ::setenv("TESSARIN_KEY_FILE", (user.home() + "/installation.keys").c_str(), 1);
    const auto environment = AppEnvironment::create(fileops::FilePath(user.app()));
    bool done = false;
    {
      link_test::LinkPeer peer(environment, user.publishedPort());
      done = [&] {
        if (!pollUntil([&] { return peer.connect(); }, 60s)) return false;
        peer.beginSession("TessarinUser");
        peer.start();
        if (!peer.waitSession()) return false;
        const auto created = peer.request("create_transfer", request);
        if (!created || created->getStatus() != "ok") return false;
        Json::Value payload;
        std::istringstream(created->getPayload()) >> payload;
        const std::string id = payload["transferId"].asString();
        const auto started = peer.request("start_transfer", "{\"transferId\":\"" + id + "\"}");
        if (!started || started->getStatus() != "ok") return false;
        // The status event COMPLETED (12) of that transfer.
        return pollUntil(
            [&] {
              for (const Json::Value& frame : peer.frames("transfer_event"))
                if (frame["transfer_id"].asString() == id && frame["category"].asString() == "status" &&
                    frame["code"].asUInt() == 12)
                  return true;
              return false;
            },
            120s);
      }();
    }
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TwoUsers, EachUsersProductsFindTheirOwnClientBesideAnotherUsersOnTheSamePortAndTransfer) {
  if (::geteuid() != 0) GTEST_SKIP() << "two users need root to start their programs";
#if defined(__SANITIZE_THREAD__)
  // Each user's side of the link runs threads in a child forked from this threaded test program,
  // which ThreadSanitizer does not support (the child dies at its first thread).
  GTEST_SKIP() << "threads in a forked child: not under ThreadSanitizer";
#endif
  link_test::useTestInstallationKeys();
  {
    // Makes the key file, which each user gets a copy of.
    const WSCryptography cryptography;
    (void)cryptography.encrypt(WSCryptography::bytes_t{1}, "x");
  }
  TempFolder root;
  ::chmod(root.path().c_str(), 0755);
  std::uint16_t apiPort = 0;
  ::close(listenLoopback(1, apiPort));
  // Two uids of this test's own, different for each test process.
  const std::uint32_t first = 200000 + static_cast<std::uint32_t>(::getpid() % 50000) * 2;
  UserInstallation one(root, "one", first, apiPort);
  UserInstallation two(root, "two", first + 1, apiPort);

  one.startClient();
  ASSERT_TRUE(pollUntil([&] { return one.publishedPort() == apiPort; }, 60s)) << one.clientLog();
  two.startClient();
  ASSERT_TRUE(pollUntil([&] { return two.publishedPort() != 0; }, 60s)) << two.clientLog();
  EXPECT_NE(two.publishedPort(), apiPort);
  EXPECT_NE(two.clientLog().find("Port " + std::to_string(apiPort) +
                                 " on 127.0.0.1 is held by another user's program: listening on a port of this "
                                 "session's own (" + std::to_string(two.publishedPort()) + ")"),
            std::string::npos)
      << two.clientLog();
  EXPECT_EQ(two.clientLog().find("belongs to another session"), std::string::npos) << two.clientLog();

  one.startWatchdog();
  two.startWatchdog();
  const std::string session = "[WSWatchdogMessageDispatcher-INFO] Session established with TessarinClient";
  for (const UserInstallation* user : {&one, &two}) {
    ASSERT_TRUE(pollUntil([&] { return user->watchdogLog().find(session) != std::string::npos; }, 60s))
        << user->watchdogLog();
    EXPECT_EQ(user->watchdogLog().find("No TessarinClient of this installation runs"), std::string::npos);
  }
  // Each user's side of the link uploads through its own client.
  TempFolder stored;
  TransferServerOptions options;
  options.root = stored.path();
  TransferServer server(options);
  EXPECT_TRUE(uploadThroughOwnClient(one, server, "/one")) << one.clientLog();
  EXPECT_TRUE(uploadThroughOwnClient(two, server, "/two")) << two.clientLog();
  EXPECT_TRUE(client_test::readFile(stored.file("one/upload-one.bin")) == client_test::readFile(one.source()));
  EXPECT_TRUE(client_test::readFile(stored.file("two/upload-two.bin")) == client_test::readFile(two.source()));

  // Each link stayed with its own client: one session, never a refused certificate.
  for (const UserInstallation* user : {&one, &two}) {
    const std::string log = user->watchdogLog();
    EXPECT_EQ(log.find(session), log.rfind(session)) << log;
    EXPECT_EQ(log.find("certificate verify failed"), std::string::npos) << log;
  }
}

}  // namespace
