// The page itself: a test page served on 127.0.0.1 runs the session handshake with the browser
// websocket server in headless Chromium and reports what it received to the page's own server; a
// page from an origin off the allowed list never opens its websocket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/PathServer.h"
#include "tests/userlib/browser/BrowserServerFixture.h"
#include "tests/userlib/browser/HeadlessChromium.h"
#include "tests/userlib/browser/PageReports.h"

namespace {

using browser_test::BrowserServerTest;

// The page: the Ack, then on the session-active message its report and the AckAckAck; every later
// message and the close are reported too.
std::string pageHtml(std::uint16_t websocketPort) {
  return R"(<!doctype html><html><body><script>
const report = (kind, value) => fetch('/report?' + kind + '=' + encodeURIComponent(value));
const ws = new WebSocket('wss://127.0.0.1:)" +
         std::to_string(websocketPort) + R"(/');
let received = 0;
ws.onopen = () => ws.send(JSON.stringify({sessionid: 'page-session', apiVersion: '1.6', provider: 'websocket'}));
ws.onmessage = (event) => {
  if (received++ === 0) {
    report('active', event.data);
    ws.send(JSON.stringify({type: 'event', context: 'ackackack',
                            content: {provider: 'websocket', encryptionInfo: {key: 'page-key'}}}));
  } else {
    report('message', event.data);
  }
};
ws.onclose = (event) => report('closed', event.code);
</script></body></html>)";
}

bool hasReportStartingWith(const PathServer& server, const std::string& start) {
  // rfind with position 0 matches only at the front, so "active=" inside another report's value
  // does not count.
  for (const std::string& report : pageReports(server))
    if (report.rfind(start, 0) == 0) return true;
  return false;
}

class BrowserPageTest : public BrowserServerTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without a browser no port is picked and no page is built.
    if (HeadlessChromium::program().empty())
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs Debian's chromium)";
    BrowserServerTest::SetUp();
    // The base SetUp has to run first: it picks port_, which is 0 until then and is written into
    // the page here.
    pages_.setBody("/page.html", pageHtml(port_));
  }

  // The server with the page's own origin allowed, or not.
  void startServerFor(bool pageAllowed) {
    Json::Value settings(Json::objectValue);
    // configure assigns each extra member over its default, so this list replaces the default
    // allowed origin instead of adding to it.
    settings["wsbrowser-allowed-origins"].append(pageAllowed ? "http://" + pages_.hostAndPort() : "https://portal.example.com");
    // This must precede startServer, which writes the default configuration when none exists yet.
    configure(settings);
    startServer();
  }
  std::string pageUrl() const { return "http://" + pages_.hostAndPort() + "/page.html"; }

  // Its address is both the page's origin and the place where the reports arrive.
  PathServer pages_;
};

TEST_F(BrowserPageTest, ThePageRunsTheHandshakeAndGetsTheSessionActiveContent) {
  startServerFor(true);
  // The handler is set before the browser opens the page, so the session cannot be verified with
  // nobody collecting it.
  collectVerified();
  HeadlessChromium chromium;
  ASSERT_TRUE(chromium.open(pageUrl(), browser_test::serverCertificate().certificatePem));

  ASSERT_TRUE(pollUntil([&] { return hasReportStartingWith(pages_, "active="); }, std::chrono::seconds(90)))
      << chromium.output();
  std::string active;
  // substr(7) drops the seven characters of "active=" and leaves the JSON the page received.
  for (const std::string& report : pageReports(pages_))
    if (report.rfind("active=", 0) == 0) active = report.substr(7);
  Json::Value message;
  ASSERT_TRUE(JsonValueHelper::parseText(active, message, false)) << active;
  EXPECT_EQ(message["context"], "session-active");
  EXPECT_EQ(message["type"], "event");
  EXPECT_EQ(message["content"]["app_api_version"], "1.6");
  EXPECT_EQ(message["content"]["app_encryption"], "AES-256-CBC");
  EXPECT_FALSE(message["content"]["app_version"].asString().empty());

  // The page reports "active" before it sends the AckAckAck, so the session may not be verified
  // yet. The assertion also keeps front() off an empty list.
  ASSERT_TRUE(pollUntil([&] { return verified().size() == 1; }));
  const std::shared_ptr<IBrowserConnection> session = verified().front();
  EXPECT_EQ(session->sessionId(), "page-session");
  EXPECT_EQ(session->sessionInfo()["encryptionInfo"]["key"], "page-key");
  Json::Value hello;
  hello["context"] = "hello";
  EXPECT_TRUE(session->sendJson(hello));
  // This is the page's second message, so it arrives under the "message" kind.
  EXPECT_TRUE(pollUntil([&] { return hasReportStartingWith(pages_, "message={\"context\":\"hello\"}"); }));
  chromium.stop();
}

TEST_F(BrowserPageTest, APageFromAnOriginOffTheListIsRefused) {
  startServerFor(false);
  HeadlessChromium chromium;
  ASSERT_TRUE(chromium.open(pageUrl(), browser_test::serverCertificate().certificatePem));
  // The close report shows that the page ran and its attempt ended; without this wait, the missing
  // "active" report below would prove nothing.
  ASSERT_TRUE(pollUntil([&] { return hasReportStartingWith(pages_, "closed="); }, std::chrono::seconds(90)))
      << chromium.output();
  EXPECT_FALSE(hasReportStartingWith(pages_, "active="));
  // The log line ties the failure to the origin check, not to TLS or an unreachable port.
  EXPECT_TRUE(capture_.hasLineEndingWith("Connection refused from origin \"http://" + pages_.hostAndPort() +
                                         "\": not an allowed origin"));
  EXPECT_EQ(listener_->connectionCount(), 0u);
  chromium.stop();
}

}  // namespace
