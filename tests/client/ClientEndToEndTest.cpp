// The transfer client end to end: the real TessarinClient.exe (the SDK and the engine inside it) in a
// temporary application folder, driven over the local link by peers in this test process (the
// project's connector, as the user process and the watchdog speak), transferring to the test transfer
// server, which also runs in this process on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "common/AppEnvironment.h"
#include "tests/client/ClientProcess.h"
#include "tests/client/LinkPeer.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/JsonText.h"

namespace {

using client_test::ClientProcess;
using client_test::readFile;
using link_test::LinkPeer;
using namespace std::chrono_literals;

const std::string P = "com.tessarin.interactivetransfer.engine.";

// The states of a status event that end a transfer: FAILED, CANCELED, COMPLETED.
constexpr unsigned kFailed = 10, kCanceled = 11, kCompleted = 12;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned value = seed;
  for (char& c : bytes) c = static_cast<char>((value = value * 1103515245u + 12345u) >> 16);
  return bytes;
}

Json::Value parse(const std::string& text) { return jsonOf(text, false); }

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A create_transfer document for the test transfer server: its address (by name, so that the
// server's certificate for "localhost" verifies), account and CA; the files joined as the SDK joins
// them; no restarts, so a failure shows at once.
std::string transferRequest(const TransferServer& server, const std::string& mode, const std::vector<std::string>& files,
                            const std::string& destination) {
  Json::Value config;
  config[P + "mode"] = mode;
  config[P + "url_list"] = "cvtcp://localhost:" + std::to_string(server.port());
  config[P + "user"] = "tester";
  config[P + "password"] = "secret";
  config[P + "ca_certificate"] = server.caCertificatePem();
  config[P + "destination_dir"] = destination;
  std::string joined;
  for (const std::string& file : files) joined += file + "\\\\n";
  config[P + "files"] = joined;
  config[P + "restarts"] = "0";
  Json::Value document;
  document["transferConfig"] = config;
  document["progressThrottle"] = "1";
  return compact(document);
}

// A create_transfer document of a download that is never started: nothing is dialled.
std::string unstartedRequest() {
  Json::Value document;
  document["transferConfig"][P + "url_list"] = "cvtcp://localhost:1";
  document["transferConfig"][P + "destination_dir"] = "/tmp";
  return compact(document);
}

class ClientEndToEnd : public ::testing::Test {
 protected:
  // At debug level the client logs each command and transfer step, and its transfers log theirs.
  virtual std::string logLevel() const { return "debug"; }

  void SetUp() override {
    client_ = std::make_unique<ClientProcess>(folder_, "\"log-level\": \"" + logLevel() + "\"");
    environment_ = AppEnvironment::create(fileops::FilePath(folder_.path()));
    user_ = openSession("TessarinUser");
    ASSERT_TRUE(user_);
  }

  // A peer with a begun session of that name; nullptr (with a failure) when the client never served.
  std::unique_ptr<LinkPeer> openSession(const std::string& name) {
    auto peer = std::make_unique<LinkPeer>(environment_, client_->port());
    // The server listens once the program is ready.
    if (!pollUntil([&] { return peer->connect(); }, 60s)) {
      ADD_FAILURE() << "the client's local server never served";
      return nullptr;
    }
    peer->beginSession(name);
    peer->start();
    if (!peer->waitSession()) {
      ADD_FAILURE() << "no session " << name;
      return nullptr;
    }
    return peer;
  }

  // create_transfer then start_transfer; the transfer id, empty (with a failure) when either failed.
  std::string startTransfer(const std::string& request) {
    const auto created = user_->request("create_transfer", request);
    if (!created || created->getStatus() != "ok") {
      ADD_FAILURE() << "create_transfer: " << (created ? created->getStatus() + " " + created->getPayload() : "no answer");
      return std::string();
    }
    const std::string id = parse(created->getPayload())["transferId"].asString();
    EXPECT_FALSE(id.empty()) << created->getPayload();
    const auto started = user_->request("start_transfer", "{\"transferId\":\"" + id + "\"}");
    if (!started || started->getStatus() != "ok") {
      ADD_FAILURE() << "start_transfer: " << (started ? started->getStatus() : "no answer");
      return std::string();
    }
    return id;
  }

  std::vector<Json::Value> framesOf(const std::string& type, const std::string& id) const {
    std::vector<Json::Value> found;
    for (const Json::Value& frame : user_->frames(type))
      if (frame["transfer_id"].asString() == id) found.push_back(frame);
    return found;
  }
  // The status events of the transfer that end it.
  std::vector<unsigned> finalStates(const std::string& id) const {
    std::vector<unsigned> states;
    for (const Json::Value& frame : framesOf("transfer_event", id)) {
      const unsigned code = frame["code"].asUInt();
      if (frame["category"].asString() == "status" && (code == kFailed || code == kCanceled || code == kCompleted))
        states.push_back(code);
    }
    return states;
  }
  // Waits for the transfer's end and answers its final state (0 when none came).
  unsigned waitForEnd(const std::string& id) {
    if (!pollUntil([&] { return !finalStates(id).empty(); }, 120s)) return 0;
    ended_.push_back(id);
    return finalStates(id).front();
  }
  // Once the program has ended every frame has arrived: each transfer had exactly one final event.
  void TearDown() override {
    for (const std::string& id : ended_) EXPECT_EQ(finalStates(id).size(), 1u) << id;
  }
  // The transfer's progress frames reach 100 percent, all of its bytes, and never go back.
  void expectProgressToTheEnd(const std::string& id, std::uint64_t bytes) {
    const std::vector<Json::Value> progress = framesOf("transfer_progress_event", id);
    ASSERT_FALSE(progress.empty());
    std::uint64_t last = 0;
    for (const Json::Value& frame : progress) {
      EXPECT_GE(frame["bytes_transferred"].asUInt64(), last);
      last = frame["bytes_transferred"].asUInt64();
    }
    EXPECT_EQ(progress.back()["percent_complete"].asUInt(), 100u);
    EXPECT_EQ(progress.back()["bytes_transferred"].asUInt64(), bytes);
    EXPECT_EQ(progress.back()["bytes_total"].asUInt64(), bytes);
  }
  // "shutdown" answered "ok", then the program ends with exit 0 after the designed lines.
  void expectShutdownEndsTheProgram() {
    const auto answer = user_->request("shutdown", "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getStatus(), "ok");
    expectTheDesignedEnd();
  }
  void expectTheDesignedEnd() {
    EXPECT_EQ(client_->wait(), 0);
    const std::string text = readFile(folder_.file("Logs/TessarinClient.log"));
    const auto handled = text.find("[AgentWinApp-DEBUG] Handle Shutdown Command\n");
    const auto stopEvent = text.find("[AgentWinApp-TRACE] Received a stop event\n", handled);
    const auto terminated = text.find("[Main-INFO] Application terminated =====================\n", stopEvent);
    EXPECT_NE(handled, std::string::npos);
    EXPECT_NE(stopEvent, std::string::npos);
    EXPECT_NE(terminated, std::string::npos);
  }

  // The client's log, its transfers' logs and what the server saw, for a failure's message.
  std::string logs(const TransferServer* server = nullptr) const {
    std::string text = readFile(folder_.file("Logs/TessarinClient.log"));
    if (server != nullptr) {
      text += "\n--- the server's transcript\n";
      for (const TranscriptEntry& entry : server->transcript().entries()) {
        text += std::to_string(entry.connection) + (entry.direction == Direction::sent ? " > " : " < ");
        text += entry.kind == EntryKind::element ? "element " + std::to_string(entry.elementType) + " stream " +
                                                       std::to_string(entry.stream) + " " + std::to_string(entry.length)
                                                 : entry.text;
        text += "\n";
      }
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.file("Logs/Transfers"), error))
      text += "\n--- " + entry.path().string() + "\n" + readFile(entry.path().string());
    return text;
  }

  TempFolder folder_;
  std::unique_ptr<ClientProcess> client_;
  std::shared_ptr<AppEnvironment> environment_;
  std::unique_ptr<LinkPeer> user_;
  std::vector<std::string> ended_;
};

// While a transfer runs the client refuses to stop; once it is over, "shutdown" tells the watchdog,
// is answered "ok" and ends the program with exit 0 and the designed lines.
TEST_F(ClientEndToEnd, ShutdownIsRefusedWhileATransferRunsThenEndsTheProgram) {
  TransferServerOptions options;
  Injection stall;  // the agent never launches: the upload runs until it is cancelled
  stall.channel = Channel::control;
  stall.onLine = "execute ";
  stall.when = Injection::When::stall;
  options.injections.push_back(stall);
  TransferServer server(options);
  TempFolder sources;
  const std::string file = sources.write("held.txt", "held\n");
  auto watchdog = openSession("TessarinWatchdog");
  ASSERT_TRUE(watchdog);

  const std::string id = startTransfer(transferRequest(server, "SEND", {file}, "/in"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(server.transcript().waitForEvent("stalled", 60s));
  const auto refused = user_->request("shutdown", "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->getStatus(), "error");
  EXPECT_TRUE(watchdog->frames("system_status").empty());

  const auto cancelled = user_->request("cancel_transfer", "{\"transferId\":\"" + id + "\"}");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->getStatus(), "ok");
  EXPECT_EQ(waitForEnd(id), kCanceled) << logs(&server);
  // The manager lets the transfer go once it has finalised it (just after its completion line); until
  // then "shutdown" is still refused.
  ASSERT_TRUE(pollUntil([&] {
    return readFile(folder_.file("Logs/TessarinClient.log")).find("Transfer canceled, ID: " + id) != std::string::npos;
  }, 60s));
  ASSERT_TRUE(pollUntil([&] {
    const auto answer = user_->request("shutdown", "");
    return answer && answer->getStatus() == "ok";
  }, 60s));
  expectTheDesignedEnd();
  const std::vector<Json::Value> status = watchdog->frames("system_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["status"].asString(), "shut_down");
}

// An upload and then a download of the same files through the client: progress to 100 percent, one
// final event each, and the bytes arrive unchanged both ways.
TEST_F(ClientEndToEnd, AnUploadAndADownloadThroughTheClientArriveWhole) {
  TempFolder root, sources, downloads;
  TransferServerOptions options;
  options.root = root.path();
  TransferServer server(options);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.txt", "hello through the client\n"}, {"large.bin", pattern(300001, 11)}};
  std::vector<std::string> local, remote;
  std::uint64_t total = 0;
  for (const auto& file : files) {
    local.push_back(sources.write(file.first, file.second));
    remote.push_back("/in/" + file.first);
    total += file.second.size();
  }

  const std::string upload = startTransfer(transferRequest(server, "SEND", local, "/in"));
  ASSERT_FALSE(upload.empty());
  EXPECT_EQ(waitForEnd(upload), kCompleted) << logs(&server);
  expectProgressToTheEnd(upload, total);
  for (const auto& file : files) EXPECT_TRUE(readFile(root.file("in/" + file.first)) == file.second) << file.first;

  const std::string download = startTransfer(transferRequest(server, "RECEIVE", remote, downloads.path()));
  ASSERT_FALSE(download.empty());
  EXPECT_EQ(waitForEnd(download), kCompleted) << logs(&server);
  expectProgressToTheEnd(download, total);
  for (const auto& file : files) EXPECT_TRUE(readFile(downloads.file(file.first)) == file.second) << file.first;
  EXPECT_TRUE(server.faults().empty()) << server.faults().front();

  expectShutdownEndsTheProgram();
}

// At trace level (the debug mode) the client, the transfer library and the engine log all they can.
class ClientEndToEndAtTrace : public ClientEndToEnd {
 protected:
  std::string logLevel() const override { return "trace"; }
};

// Every kind of secret of one rule (config::isSecretName) on one transfer: the engine's own (the
// password, which logs on; the service data and storage configuration; the content encryption
// configuration, whose key and iv encrypt the upload), and the user process's (the API key, the
// manifest endpoint's token, any name holding token, secret, key, password, credential, ...). No file
// of the application folder (the client's log with the transfer library's lines, the engine's
// transfer logs under Logs/Transfers, the statistics file) and nothing the transfer server received
// (the logon's parameter blocks included) holds any of them.
TEST_F(ClientEndToEndAtTrace, NoSecretOfTheRuleReachesALogOrTheServer) {
  const std::string cryptKey = "5ec7e70102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
  const std::string cryptIv = "5ec7f0f1f2f3f4f5f6f7f8f9fafbfcfd";
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {P + "password", "pw-8c1d4e7a2b"},
      {P + "service_data", "sd-3f9e1a77c0"},
      {P + "storage.config", "sc-b2d6e4f108"},
      {P + "api_key", "ak-5d41402abc4b2a76b9719d911017c592"},
      {P + "api_key2", "ak2-19e0c55d7f"},
      {P + "process_manifest_token", "mt-7a6b5c4d3e2f"},
      {P + "session_secret", "ss-0f1e2d3c4b"},
      {P + "symmetricKey", "symk-a1b2c3d4e5"},
      {P + "x.Auth_Token", "xat-9z8y7x6w5v"},
      {P + "proxy_password", "ppw-66a5b4c3d2"},
      {P + "credential", "cr-4e3d2c1b0a"},
      {P + "signature", "sig-13579bdf02"},
      {"app.refresh_token", "art-2468ace013"},
      {"iv", "iv-0a1b2c3d4e"},
  };
  TempFolder root, sources;
  TransferServerOptions options;
  options.root = root.path();
  options.password = secrets[0].second;
  TransferServer server(options);
  const std::string content = "sent with every kind of secret\n";
  const std::string file = sources.write("keyed.txt", content);
  Json::Value request = parse(transferRequest(server, "SEND", {file}, "/in"));
  for (const auto& [name, value] : secrets) request["transferConfig"][name] = value;
  request["transferConfig"][P + "file_crypt_config"] = "{\"key\":\"" + cryptKey + "\",\"iv\":\"" + cryptIv + "\"}";
  request["transferConfig"][P + "logging"] = "finest";
  std::vector<std::string> values = {cryptKey, cryptIv};
  for (const auto& secret : secrets) values.push_back(secret.second);

  const std::string id = startTransfer(compact(request));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(waitForEnd(id), kCompleted) << logs(&server);
  // The content was encrypted with the configured key: what arrived is not the plain text, but as long.
  EXPECT_EQ(readFile(root.file("in/keyed.txt")).size(), content.size());
  EXPECT_NE(readFile(root.file("in/keyed.txt")), content);
  // The manager lets the transfer go once it has finalised it; until then "shutdown" is refused.
  ASSERT_TRUE(pollUntil([&] {
    const auto answer = user_->request("shutdown", "");
    return answer && answer->getStatus() == "ok";
  }, 60s)) << logs(&server);
  expectTheDesignedEnd();

  // The logs are there, at their fullest, and none holds a secret.
  const std::string clientLog = readFile(folder_.file("Logs/TessarinClient.log"));
  EXPECT_NE(clientLog.find("[Transfer-DEBUG] TransferId: "), std::string::npos);  // the transfer library's log
  std::size_t transferLogs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "TessarinClient.exe") continue;
    const std::string path = entry.path().string();
    if (path.find("/Logs/Transfers/") != std::string::npos) {
      ++transferLogs;
      EXPECT_NE(readFile(path).find("Property: " + P + "mode=SEND"), std::string::npos) << path;
    }
    const std::string text = readFile(path);
    for (const std::string& value : values) EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << path;
  }
  EXPECT_GT(transferLogs, 0u);
  // The parameter blocks of the control and the data channel's logon: neither a value nor a name.
  const std::vector<std::string> blocks = server.itcParameters();
  ASSERT_EQ(blocks.size(), 2u);
  for (const std::string& block : blocks) {
    EXPECT_NE(block.find(P + "mode=SEND"), std::string::npos);
    for (const auto& secret : secrets) EXPECT_EQ(block.find(secret.first + "="), std::string::npos) << block;
    for (const std::string& value : values) EXPECT_EQ(block.find(value), std::string::npos) << block;
  }
  for (const TranscriptEntry& entry : server.transcript().entries()) {
    for (const std::string& value : values) {
      EXPECT_EQ(entry.text.find(value), std::string::npos) << entry.text;
      EXPECT_EQ(entry.payload.find(value), std::string::npos) << value;
    }
  }
}

// A create_transfer whose exclusion list names a device or a FIFO made the client read without end (or
// block a handler in the open for ever, which then kept the client from stopping). It is answered at
// once: such a list cannot be used, so the create is refused (a list taken for an empty one would
// deliver again every file it names), and the error lines say why.
TEST_F(ClientEndToEnd, AnExclusionListThatIsNoRegularFileIsNotRead) {
  TempFolder lists;
  const std::string fifo = lists.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    Json::Value request = parse(unstartedRequest());
    request["controls"] = "compare";
    request["manifest"] = path;
    const auto created = user_->request("create_transfer", compact(request), 10s);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->getStatus(), "error");
    const std::string log = readFile(folder_.file("Logs/TessarinClient.log"));
    EXPECT_NE(log.find("[FileReader-ERROR] Cannot read file: " + path + ", not a regular file\n"), std::string::npos);
    EXPECT_NE(log.find("the exclusion list " + path + " cannot be used (it cannot be read)"), std::string::npos);
  }
  expectShutdownEndsTheProgram();
}

// One local peer that created transfers and never started them made the client hold 747 threads and
// 304 MB. A flood of creates finds its bound with a clear error; every created transfer can be
// cancelled before its start; a request that cannot work is refused at once.
TEST_F(ClientEndToEnd, AFloodOfTransfersNeverStartedIsBoundedAndCancellable) {
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    const auto created = user_->request("create_transfer", unstartedRequest());
    ASSERT_TRUE(created);
    ASSERT_EQ(created->getStatus(), "ok") << i;
    ids.push_back(parse(created->getPayload())["transferId"].asString());
  }
  EXPECT_EQ(user_->request("create_transfer", unstartedRequest())->getStatus(), "error");
  Json::Value wrongMode = parse(unstartedRequest());
  wrongMode["transferConfig"][P + "mode"] = "send";
  for (const std::string& id : ids)
    EXPECT_EQ(user_->request("cancel_transfer", "{\"transferId\":\"" + id + "\"}")->getStatus(), "ok") << id;
  EXPECT_EQ(user_->request("create_transfer", compact(wrongMode))->getStatus(), "error");
  EXPECT_EQ(user_->request("create_transfer", unstartedRequest())->getStatus(), "ok");
  const std::string log = readFile(folder_.file("Logs/TessarinClient.log"));
  EXPECT_NE(log.find("Cloud not create transfer: Too many transfers created and not started (64): start or cancel "
                     "one first\n"),
            std::string::npos);
  EXPECT_NE(log.find("Cloud not create transfer: Unknown transfer mode \"send\": the mode is SEND or RECEIVE\n"),
            std::string::npos);
  expectShutdownEndsTheProgram();
}

}  // namespace
