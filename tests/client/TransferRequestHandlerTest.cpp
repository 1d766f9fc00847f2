/*
 * Drives TransferRequestHandler by command name and JSON payload, and checks what reaches the
 * manager and what comes back. A command sent through the recording channel reaches the started
 * handler, which calls the fake manager found in ServiceContainer and answers with a status and a
 * payload. The fake keeps the tasks it was given and the ids it started, so a test can compare
 * both ends. Each test gets a fresh fixture, so ids begin again at N1.
 */
#include "client/TransferRequestHandler.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/ITransferManager.h"
#include "client/RunTransferTask.h"
#include "modules/base/ServiceContainer.h"
#include "tests/client/RecordingChannel.h"
#include "tests/support/LineCapture.h"

using client::TransferRequestHandler;
using client::RunTransferTask;
using client::ITransferManager;

namespace {

// Creates ids N1, N2, ... (or fails when told); runs each created id once.
struct FakeManager : ITransferManager {
  // Erasing the id before recording the start makes a second run of it throw, just as an unknown
  // id does.
  void runTransfer(const std::string& id) override {
    if (created.count(id) == 0) throw std::runtime_error("transfer not found");
    created.erase(id);
    started.push_back(id);
  }
  bool hasTransfers() override { return !started.empty(); }
  std::shared_ptr<TransferId> startUpload(const RunTransferTask& task) override { return make(task); }
  std::shared_ptr<TransferId> startDownload(const RunTransferTask& task) override { return make(task); }
  bool removeTransfer(const std::string& id) override { return created.erase(id) != 0; }
  void cancelAll() override {}

  std::shared_ptr<TransferId> make(const RunTransferTask& task) {
    // Recorded before the failure check, so a refused task also counts and uses up a number: after
    // one failure the next id is N2.
    tasks.push_back(task);
    if (fail) throw std::runtime_error("Transfer Manager is not enabled");
    const std::string id = "N" + std::to_string(tasks.size());
    created.insert(id);
    return std::make_shared<TransferId>(id);
  }

  bool fail = false;
  std::vector<RunTransferTask> tasks;
  std::set<std::string> created;
  std::vector<std::string> started;
};

Json::Value parsed(const std::string& text) {
  Json::Value root;
  // Extraction throws on malformed JSON, so a bad payload fails the test instead of reading as
  // empty values.
  std::istringstream in(text);
  in >> root;
  return root;
}

class RequestHandler : public ::testing::Test {
 protected:
  RequestHandler() {
    ServiceContainer::registerInstance<ITransferManager>(&manager);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    handler.start();
  }
  ~RequestHandler() override {
    // Runs before the members are destroyed: the handler stops while both registered fakes are
    // still alive, and the container is then emptied of their addresses.
    handler.stop();
    ServiceContainer::clear();
  }

  FakeManager manager;
  RecordingChannel channel;
  TransferRequestHandler handler;
  LineCapture capture;
};

TEST_F(RequestHandler, TheEngineModeChoosesUploadOrDownload) {
  // Only the exact text SEND gives an upload. Lower case, a missing mode or a missing
  // transferConfig all give a download, and a missing monitorFolder arrives as an empty string.
  struct Case {
    std::string request;
    bool download;
    std::string monitorFolder;
  } cases[] = {
      {R"({"monitorFolder":"/w","transferConfig":{"com.tessarin.interactivetransfer.engine.mode":"SEND"}})", false, "/w"},
      {R"({"transferConfig":{"com.tessarin.interactivetransfer.engine.mode":"RECEIVE"}})", true, ""},
      {R"({"transferConfig":{"com.tessarin.interactivetransfer.engine.mode":"send"}})", true, ""},
      {R"({"transferConfig":{}})", true, ""},
      {R"({"monitorFolder":"/w"})", true, ""},
  };
  for (const auto& c : cases) {
    auto response = channel.command("create_transfer", c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getStatus(), "ok") << c.request;
    EXPECT_EQ(manager.tasks.back().isDownload, c.download) << c.request;
    EXPECT_EQ(manager.tasks.back().monitorFolder, c.monitorFolder) << c.request;
    // The manager is shared by all rows, so the expected ids run from N1 to N5.
    EXPECT_EQ(parsed(response->getPayload())["transferId"].asString(), "N" + std::to_string(manager.tasks.size()));
    EXPECT_EQ(response->getSessionName(), "TessarinUser");
  }
}

TEST_F(RequestHandler, TheTransferIsConfiguredFromTheDocumentTheResponseReports) {
  auto response = channel.command(
      "create_transfer",
      R"({"transferConfig":{"com.tessarin.interactivetransfer.engine.destination_dir":"/home/u/in/../down"}})");
  const std::string reported =
      parsed(response->getPayload())["transferConfig"]["com.tessarin.interactivetransfer.engine.destination_dir"].asString();
  // The ".." step is resolved: /home/u/in/../down becomes /home/u/down.
  EXPECT_EQ(reported, "/home/u/down");
  EXPECT_EQ(parsed(manager.tasks.back().request)["transferConfig"]["com.tessarin.interactivetransfer.engine.destination_dir"]
                .asString(),
            reported);
  EXPECT_EQ(response->getPayload().back(), '\n');
  EXPECT_EQ(response->getPayload().find('\n'), response->getPayload().size() - 1);  // one line
}

TEST_F(RequestHandler, AFailedCreateEchoesTheRequestWithoutAnId) {
  manager.fail = true;
  auto response = channel.command("create_transfer", R"({"a": 1, "transferConfig": {}})");
  EXPECT_EQ(response->getStatus(), "error");
  // The echo is the request written out again, without its spaces and with a closing newline, not
  // the original bytes.
  EXPECT_EQ(response->getPayload(), "{\"a\":1,\"transferConfig\":{}}\n");
  EXPECT_TRUE(capture.hasLineContaining("Cloud not create transfer: Transfer Manager is not enabled"));
}

TEST_F(RequestHandler, StartRunsACreatedTransferOnce) {
  channel.command("create_transfer", "{}");
  const std::string payload = R"({"transferId":"N1"})";
  auto first = channel.command("start_transfer", payload);
  EXPECT_EQ(first->getStatus(), "ok");
  EXPECT_EQ(first->getPayload(), payload);
  EXPECT_EQ(channel.command("start_transfer", payload)->getStatus(), "error");
  // A payload without transferId is an error too, and the check below shows that it started
  // nothing.
  EXPECT_EQ(channel.command("start_transfer", "{}")->getStatus(), "error");
  EXPECT_EQ(manager.started, (std::vector<std::string>{"N1"}));
  EXPECT_TRUE(capture.hasLineContaining("Error starting transfer:transfer not found"));
}

TEST_F(RequestHandler, StopRemovesTheCommands) {
  EXPECT_EQ(channel.handlers.size(), 2u);
  handler.stop();
  EXPECT_TRUE(channel.handlers.empty());
  // Started again so that the destructor's stop() has a running handler to stop.
  handler.start();
}

}  // namespace
