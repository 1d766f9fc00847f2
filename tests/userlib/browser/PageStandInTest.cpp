// The page stand-in of the whole-product run (tests/system/PageStandIn) against the browser websocket
// server: in headless Chromium it runs the handshake with a key of its own, waits for the messages its
// script names, reports what it received, and ends with a screenshot of its reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "messaging/WebSocketSession.h"
#include "common/Base64Codec.h"
#include "tests/support/Collector.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/userlib/browser/BrowserServerFixture.h"
#include "tests/userlib/browser/HeadlessChromium.h"

namespace {

using browser_test::BrowserServerTest;

// The reports file's lines as {kind, value}.
std::vector<std::pair<std::string, std::string>> readReports(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> reports;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Json::Value value;
    if (JsonValueHelper::parseText(line, value, false)) reports.emplace_back(value["kind"].asString(), value["value"].asString());
  }
  return reports;
}

class PageStandInTest : public BrowserServerTest {
 protected:
  void SetUp() override {
    if (HeadlessChromium::program().empty())
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs Debian's chromium)";
    BrowserServerTest::SetUp();
  }

  // Starts the page stand-in with `steps`; the server is configured for its origin and started, then
  // the page is let go.
  void startPage(const std::string& steps) {
    stepsFile_ = folder_.write("steps.json", steps);
    std::vector<std::string> arguments{"--browser-url", "wss://127.0.0.1:" + std::to_string(port_) + "/", "--trust",
                                       certificateFile_, "--steps", stepsFile_, "--reports", reports_, "--start-when",
                                       go_, "--screenshot", screenshot_, "--limit", "120"};
    if (!gates_.empty()) arguments.insert(arguments.end(), {"--gates", gates_});
    page_ = std::make_unique<SpawnedProgram>(TESSARIN_PAGE_STANDIN, arguments, folder_.file("page.err"));
    Json::Value line;
    ASSERT_TRUE(JsonValueHelper::parseText(page_->readLine(), line, false));
    Json::Value settings(Json::objectValue);
    settings["wsbrowser-allowed-origins"].append("http://127.0.0.1:" + std::to_string(line["port"].asInt()));
    configure(settings);
    startServer();
    collectVerified();
    std::ofstream(go_) << "";
  }

  const std::string reports_ = folder_.file("reports.jsonl");
  const std::string go_ = folder_.file("go");
  const std::string screenshot_ = folder_.file("page.png");
  std::string stepsFile_;
  std::string gates_;  // empty: no --gates
  std::unique_ptr<SpawnedProgram> page_;
};

TEST_F(PageStandInTest, RunsTheHandshakeWithItsOwnKeyWaitsForItsMessagesAndLeavesAScreenshot) {
  startPage(R"([{"label": "greeted", "await": [{"context": "hello", "type": "event"}]}])");
  ASSERT_TRUE(pollUntil([&] { return verified().size() == 1; }, std::chrono::seconds(90))) << folder_.read("page.err");
  const std::shared_ptr<IBrowserConnection> session = verified().front();
  const Json::Value info = session->sessionInfo();
  EXPECT_EQ(info["provider"], "websocket");
  EXPECT_EQ(info["encryptionInfo"]["encryptionMode"][0], "AES-256-CBC");
  std::vector<unsigned char> key;
  Base64Codec().decode(info["encryptionInfo"]["symmetricKey"].asString(), key);
  EXPECT_EQ(key.size(), 32u);

  Json::Value hello;
  hello["type"] = "event";
  hello["context"] = "hello";
  hello["content"]["greeting"] = "hi";
  ASSERT_TRUE(session->sendJson(hello));
  EXPECT_EQ(page_->waitForExit(std::chrono::seconds(120)), 0) << folder_.read("page.err");

  std::vector<std::string> kinds;
  for (const auto& report : readReports(reports_)) kinds.push_back(report.first);
  EXPECT_EQ(kinds, (std::vector<std::string>{"active", "message", "step", "done"}));
  const auto reports = readReports(reports_);
  Json::Value active, message;
  ASSERT_TRUE(JsonValueHelper::parseText(reports[0].second, active, false));
  EXPECT_EQ(active["context"], "session-active");
  ASSERT_TRUE(JsonValueHelper::parseText(reports[1].second, message, false));
  EXPECT_EQ(message["content"]["greeting"], "hi");
  EXPECT_EQ(reports[2].second, "greeted");
  EXPECT_EQ(folder_.read("page.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Over the messaging session that the user process makes of the connection, which encrypts once it
// starts: the page's request reaches the session's handler decrypted, and the answer reaches the page
// decrypted with the page's own key.
TEST_F(PageStandInTest, ItsMessagesTravelInTheSessionsEncryptedEnvelope) {
  startPage(R"([{"label": "echoed", "send": {"context": "echo", "content": {"n": 1}},
                 "await": [{"context": "echo", "type": "response"}]}])");
  ASSERT_TRUE(pollUntil([&] { return verified().size() == 1; }, std::chrono::seconds(90))) << folder_.read("page.err");
  MessagingService::WebSocketSession session;
  Collector<MessagingService::SessionMessage> requests;
  session.configure(verified().front());
  session.subscribe("echo", [&](const MessagingService::SessionMessage& request) {
    requests.add(request);
    MessagingService::SessionMessage answer(request);
    answer.type = "response";
    answer.content = R"({"n":2})";
    session.publish(answer);
  });
  session.listen();
  session.start();

  EXPECT_EQ(page_->waitForExit(std::chrono::seconds(120)), 0) << folder_.read("page.err");
  ASSERT_EQ(requests.values().size(), 1u);
  EXPECT_EQ(requests.values()[0].content, R"({"n":1})");
  Json::Value answer;
  std::vector<std::string> kinds;
  for (const auto& report : readReports(reports_)) {
    kinds.push_back(report.first);
    if (report.first == "message") {
      ASSERT_TRUE(JsonValueHelper::parseText(report.second, answer, false));
    }
  }
  EXPECT_EQ(answer["context"], "echo");
  EXPECT_EQ(answer["content"]["n"], 2);
  // The answer came in the envelope and opened with the page's key: its report follows a "sealed" one.
  EXPECT_EQ(kinds, (std::vector<std::string>{"active", "sealed", "message", "step", "done"}));
  session.stop();
}

// A gate holds the script until the run opens it: a file of its name in the gates folder.
TEST_F(PageStandInTest, AGateHoldsTheScriptUntilItsFileIsThere) {
  gates_ = folder_.file("gates");
  std::filesystem::create_directories(gates_);
  startPage(R"([{"label": "let through", "gate": "go", "limit": 60}, {"label": "held", "gate": "never", "limit": 1}])");
  ASSERT_TRUE(pollUntil([&] { return !readReports(reports_).empty(); }, std::chrono::seconds(90))) << folder_.read("page.err");
  std::ofstream(gates_ + "/go") << "";
  EXPECT_EQ(page_->waitForExit(std::chrono::seconds(120)), 1) << folder_.read("page.err");
  const auto reports = readReports(reports_);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[reports.size() - 2], std::make_pair(std::string("step"), std::string("let through")));
  EXPECT_EQ(reports.back(), std::make_pair(std::string("failed"), std::string("held: the gate never never opened")));
}

TEST_F(PageStandInTest, AMessageThatNeverComesFailsItsStepWithWhatItWaitedFor) {
  startPage(R"([{"label": "never", "await": [{"context": "nothing"}], "limit": 1}])");
  EXPECT_EQ(page_->waitForExit(std::chrono::seconds(120)), 1) << folder_.read("page.err");
  const auto reports = readReports(reports_);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, "failed");
  EXPECT_EQ(reports.back().second, R"(never: waited for [{"context":"nothing"}])");
}

}  // namespace
