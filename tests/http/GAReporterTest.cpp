/*
 * Follows analytics events through GAReporterImpl, from the report call to the request that
 * reaches a loopback server. One subclass keeps the finished JSON documents; others override
 * refreshProxy, which a sender runs before it sends, to send directly, name a proxy or hold the
 * senders back. Sending happens on background threads, so the tests learn the outcome from
 * captured log lines, waitForSent or the server's records, and usually poll for it. They also pin
 * down what cancelling and destruction do to hits that are still open.
 */
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <sstream>

#include "common/WindowsConfigChecker.h"
#include "http/GAReporterImpl.h"
#include "http/Proxy.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/HttpExchange.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PollUntil.h"

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  // A failed expectation does not stop the test here, so the caller goes on with whatever was
  // parsed; the parser's errors and the text itself are printed.
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors << text;
  return value;
}

// A reporter that keeps its documents instead of sending them.
class CapturingReporter : public GAReporterImpl {
 public:
  // The endpoint is never contacted, because sendAsync, the step that would pass a document on for
  // sending, is replaced below.
  CapturingReporter() : GAReporterImpl("http://127.0.0.1:9/unused") {}
  // Runs within the report call, so a document is in the list as soon as that call returns and no
  // polling is needed.
  void sendAsync(const std::string& text) override { documents.push_back(text); }
  std::vector<std::string> documents;
};

// A reporter in a process without a proxy service: it sends directly.
class DirectReporter : public GAReporterImpl {
 public:
  using GAReporterImpl::GAReporterImpl;
  // With a null proxy the request goes straight to the endpoint. The base version fails in this
  // process, as WithoutAProxyServiceEverySendFails shows, so tests that need a delivered event
  // replace it.
  void refreshProxy() override { setProxy(nullptr); }
};

std::string answer(int status, const std::string& reason) {
  // "Connection: close" keeps the client from reusing the connection, so every hit opens its own
  // and connectionCount() can be read as the number of hits.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

class GAReporterTest : public ::testing::Test {
 protected:
  // The tests wait for lines of this logger and check them, so its level has to let even the most
  // detailed ones through.
  GAReporterTest() { logger::get_logger("GAReporterImpl")->set_level(logger::trace); }
  // Outlives the reporters and servers local to a test body, so lines written while those are
  // destroyed are still captured.
  LineCapture lines_;
};

}  // namespace

TEST_F(GAReporterTest, EventDocumentsCarryTheirFieldsAndTheDimensions) {
  CapturingReporter reporter;
  // An empty label is sent as "none", and the value -1 leaves "ev" out of the document; the
  // expected text of documents[0] shows both.
  reporter.reportEvent("Transfers", "upload", "", -1);
  reporter.reportEvent("Transfers", "download", "portal", 5);
  reporter.reportEvent(11, "from the page");
  // Code 12 has no action of its own, so its event is sent with the action "Unknown".
  reporter.reportEvent(12, "x");
  Json::Value own(Json::objectValue);
  own["custom"] = true;
  // This entry must not survive: the reporter puts its own dimensions in place of the caller's
  // whole map, while "custom" is kept.
  own["cdMap"]["cd9"] = "caller's";
  reporter.report(own);
  // Stops the test on a wrong count, since the checks below index the list.
  ASSERT_EQ(reporter.documents.size(), 5u);

  Json::Value dimensions(Json::objectValue);
  for (const char* key : {"cd1", "cd2", "cd3", "cd4"}) dimensions[key] = "TessarinApp";
  dimensions["cd5"] = "1.0.0";

  // Styled text: three-blank indentation, members in name order, a line feed at the end.
  EXPECT_EQ(reporter.documents[0],
            "{\n   \"cdMap\" : {\n      \"cd1\" : \"TessarinApp\",\n      \"cd2\" : \"TessarinApp\",\n"
            "      \"cd3\" : \"TessarinApp\",\n      \"cd4\" : \"TessarinApp\",\n      \"cd5\" : \"1.0.0\"\n   },\n"
            "   \"ea\" : \"upload\",\n   \"ec\" : \"Transfers\",\n   \"el\" : \"none\"\n}\n");

  const Json::Value second = parsed(reporter.documents[1]);
  EXPECT_EQ(second["el"], "portal");
  EXPECT_EQ(second["ev"], 5);

  const Json::Value install = parsed(reporter.documents[2]);
  EXPECT_EQ(install["ec"], "TessarinAppInstall");
  EXPECT_EQ(install["ea"], "download-update-external-trigger");
  EXPECT_EQ(install["el"], "from the page");
  EXPECT_EQ(install["cdMap"], dimensions);
  EXPECT_EQ(parsed(reporter.documents[3])["ea"], "Unknown");

  const Json::Value replaced = parsed(reporter.documents[4]);
  EXPECT_EQ(replaced["custom"], true);
  EXPECT_EQ(replaced["cdMap"], dimensions);

  const std::pair<int, const char*> actions[] = {{0, "update-start"},     {3, "update-success"},
                                                 {7, "install-success"}, {8, "uninstall-success"},
                                                 {10, "update-downloaded-menu-click"}, {-1, "Unknown"}};
  for (const auto& [code, action] : actions) EXPECT_EQ(GAReporterImpl::installAction(code), action) << code;
}

TEST_F(GAReporterTest, EachEventIsOnePostWithTheCollectorHeaders) {
  LoopbackServer collector(LoopbackServer::answers({answer(200, "OK"), answer(200, "OK")}));
  DirectReporter reporter(collector.url("/REST/v3.0/analytics"));
  reporter.reportEvent("Transfers", "upload", "", -1);
  reporter.reportEvent("Transfers", "download", "x", 2);
  ASSERT_TRUE(pollUntil([&] { return lines_.lines().size() >= 2 && lines_.hasLineContaining("response status: 200"); }));
  // The wait above can end after the first answer, so this one counts the answer lines until both
  // are in.
  ASSERT_TRUE(pollUntil([&] {
    std::size_t answered = 0;
    for (const auto& line : lines_.lines()) answered += line.find("Google Analytics response status: 200, message: \"OK\"") != std::string::npos;
    return answered == 2;
  }));
  ASSERT_EQ(collector.connectionCount(), 2u);

  // Different senders may deliver the two events in either order, so the actions are gathered in a
  // set and compared after the loop.
  std::set<std::string> actions;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string request = collector.received(i);
    const std::string body = requestBody(request);
    EXPECT_EQ(request.rfind("POST /REST/v3.0/analytics HTTP/1.1\r\n", 0), 0u) << request;
    // The expected version comes from the same checker the test can ask at run time, so the check
    // does not depend on the machine's system.
    EXPECT_NE(request.find("\r\nuser-agent: Tessarin Desktop App/ (" + WindowsConfigChecker().getOsVersion() +
                           " / Win64)\r\n"),
              std::string::npos)
        << request;
    EXPECT_NE(request.find("\r\ncontent-type: application/json\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\ncontent-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    const Json::Value event = parsed(body);
    EXPECT_EQ(event["ec"], "Transfers");
    EXPECT_EQ(event["cdMap"]["cd5"], "1.0.0");
    actions.insert(event["ea"].asString());
  }
  EXPECT_EQ(actions, (std::set<std::string>{"upload", "download"}));
  EXPECT_TRUE(lines_.hasLineContaining("_Sending GA data: {\n   \"cdMap\" : {\n"));
}

TEST_F(GAReporterTest, AFailedHitIsNotRetried) {
  // The second answer is there for a retry: if the reporter made one it would succeed and show up
  // as a second connection.
  LoopbackServer collector(LoopbackServer::answers({answer(503, "Service Unavailable"), answer(200, "OK")}));
  DirectReporter reporter(collector.url("/analytics"));
  reporter.reportEvent("c", "a", "l", -1);
  ASSERT_TRUE(pollUntil([&] { return lines_.hasLineContaining("response status: 503, message: \"Service Unavailable\""); }));

  // A server that drops the connection unanswered: one attempt, a failed response, no second one.
  LoopbackServer silent([](LoopbackConnection& connection) {
    connection.readRequest();
    // The reset comes after the whole request was read, so the client has sent its hit and gets no
    // answer. That is logged as status -1.
    connection.reset();
  });
  DirectReporter other(silent.url("/analytics"));
  other.reportEvent("c", "a", "l", -1);
  ASSERT_TRUE(pollUntil([&] { return lines_.hasLineContaining("response status: -1, message: \""); }));
  // Both reporters are cancelled before the counting, so the counts are taken when neither has
  // anything more to send.
  other.cancelAll();
  reporter.cancelAll();
  EXPECT_EQ(collector.connectionCount(), 1u);
  EXPECT_EQ(silent.connectionCount(), 1u);
}

TEST_F(GAReporterTest, NothingIsSentOrWrittenAfterCancel) {
  LoopbackServer collector(LoopbackServer::answers({answer(200, "OK")}));
  DirectReporter reporter(collector.url("/analytics"));
  // No hit is open, so the result is 0; the destruction test below, with one open hit, logs status
  // 1.
  EXPECT_EQ(reporter.cancelAll(), 0);
  // Drops the lines written so far, so the checks below see only what the calls after the cancel
  // write.
  lines_.clear();
  reporter.reportEvent("c", "a", "", -1);
  reporter.reportEvent(3, "late");
  reporter.send("direct");  // a send that still comes through finds no client
  EXPECT_TRUE(lines_.hasLineEndingWith("Google Analytics message failed to send: _httpClient is nullptr"));
  EXPECT_FALSE(lines_.hasLineContaining("_Sending GA data: {"));
  EXPECT_EQ(collector.connectionCount(), 0u);
}

TEST_F(GAReporterTest, WithoutAProxyServiceEverySendFails) {
  LoopbackServer collector(LoopbackServer::answers({answer(200, "OK")}));
  {
    // The plain base class is used, with its own refreshProxy. The step fails before a connection
    // is made, and the failure's text ends up in the log. Leaving the block destroys the reporter,
    // so the line is there without polling.
    GAReporterImpl reporter(collector.url("/analytics"));
    reporter.reportEvent("c", "a", "", -1);
  }  // destruction sends what is queued
  EXPECT_TRUE(lines_.hasLineEndingWith("Google Analytics message failed to send: invalid map<K, T> key"));
  EXPECT_EQ(collector.connectionCount(), 0u);
}

TEST_F(GAReporterTest, DestructionCancelsAnOpenHitWithoutWaitingForTheServer) {
  // Declared before the server because the server's handler writes to it: locals are destroyed in
  // reverse order, so the flag outlives the server.
  std::atomic<bool> requestRead{false};
  LoopbackServer collector([&](LoopbackConnection& connection) {
    connection.readRequest();
    requestRead = true;
    // Keeps the connection open and unanswered until the server stops, so the hit cannot end
    // through a response.
    connection.waitForStop();
  });
  auto reporter = std::make_unique<DirectReporter>(collector.url("/analytics"));
  reporter->reportEvent("c", "a", "", -1);
  // The hit has to be under way before the reporter is destroyed; otherwise the test would cancel
  // an event that was still queued.
  ASSERT_TRUE(pollUntil([&] { return requestRead.load(); }));
  const auto before = std::chrono::steady_clock::now();
  // Destruction cancels the hit and joins the senders, so both log lines checked below are written
  // by the time this returns.
  reporter.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_TRUE(lines_.hasLineEndingWith("cancelling all Google Analytics requests is finished with status: 1"));
  EXPECT_TRUE(lines_.hasLineContaining("Google Analytics response status: -1"));
}

// A program that reports and then ends waits for its hits first: once the wait is over every event
// is at the collector; a hit still unanswered keeps it waiting until the cancel ends the hit.
TEST_F(GAReporterTest, WaitingForSentEventsEndsWhenTheLastHitIsAnswered) {
  AnalyticsSink sink;
  DirectReporter reporter(sink.url());
  // A wait of zero milliseconds only asks whether anything is outstanding.
  EXPECT_TRUE(reporter.waitForSent(std::chrono::milliseconds(0))) << "nothing reported yet";
  for (int code : {4, 5, 0}) reporter.reportEvent(code, "1.2.3");
  EXPECT_TRUE(reporter.waitForSent(std::chrono::seconds(20)));
  // Needs no polling: a true result from waitForSent means that the hits have been answered, so
  // the sink already has them.
  EXPECT_EQ(sink.events().size(), 3u);
  reporter.cancelAll();

  std::atomic<bool> requestRead{false};
  LoopbackServer holding([&](LoopbackConnection& connection) {
    connection.readRequest();
    requestRead = true;
    connection.waitForStop();
  });
  DirectReporter held(holding.url("/analytics"));
  held.reportEvent(1, "1.2.3");
  ASSERT_TRUE(pollUntil([&] { return requestRead.load(); }));
  // The request has been read but not answered, so it still counts as outstanding.
  EXPECT_FALSE(held.waitForSent(std::chrono::milliseconds(0)));
  held.cancelAll();
  // The cancel has ended the hit by the time it returns, so even a wait of zero succeeds.
  EXPECT_TRUE(held.waitForSent(std::chrono::milliseconds(0)));
  // Events reported after the cancel are dropped, and so count as none.
  held.reportEvent(1, "late");
  EXPECT_TRUE(held.waitForSent(std::chrono::milliseconds(0)));
}

// Five senders share a client of four requests. The fifth, finding the four out, waited for one while
// holding the reporter's lock, which the four needed for their proxy step before sending: all five hung
// for good, later events were never sent, and the program could not end (its stop joins the senders).
// Here the four wait in their proxy step until the fifth waits for a request; every event reaches the
// collector.
TEST_F(GAReporterTest, MoreEventsAtOnceThanTheClientHasRequestsAreAllSent) {
  // The test rests on this relation: with as many requests as senders nobody would have to wait,
  // and the pool would never report that it is full.
  static_assert(GAReporterImpl::senderCount > GAReporterImpl::clientPoolSize, "more senders than requests");
  // The senders below are released by a debug line of this logger, so without this level they
  // would stay in their proxy step until the polling gives up.
  logger::get_logger("shared_object_pool")->set_level(logger::debug);
  class WaitingReporter : public GAReporterImpl {
   public:
    WaitingReporter(const std::string& endpoint, const LineCapture& lines) : GAReporterImpl(endpoint), lines_(lines) {}
    void refreshProxy() override {
      // The first four senders each hold a request and wait here. The fifth finds none left, the
      // pool logs that it is full, and that line lets the four go on. It stays in the capture, so
      // the fifth passes at once when it gets here. The poll's result is not used: if the line
      // never comes, the senders go on after the polling ends and the check further down fails.
      pollUntil([&] { return lines_.hasLineContaining("object pool is full"); });
      setProxy(nullptr);
    }

   private:
    const LineCapture& lines_;
  };
  AnalyticsSink sink;
  // Left behind if its senders hang: destroying it would join them.
  auto* reporter = new WaitingReporter(sink.url(), lines_);
  // One event for each sender, so all of them are busy at the same time.
  for (unsigned i = 0; i < GAReporterImpl::senderCount; ++i) reporter->reportEvent("c", "e" + std::to_string(i), "", -1);
  const bool sent = reporter->waitForSent(std::chrono::seconds(30));
  // Set back before the early return below, so the level is restored whether or not the senders
  // hang.
  logger::get_logger("shared_object_pool")->set_level(logger::info);
  if (!sent) {
    ADD_FAILURE() << "the senders hang";
    return;
  }
  EXPECT_TRUE(lines_.hasLineContaining("object pool is full")) << "the fifth sender waited for a request";
  EXPECT_EQ(sink.events().size(), GAReporterImpl::senderCount);
  // Reached only when all events were sent, so joining the senders cannot block. The sink and the
  // captured lines, which the senders use, still exist here.
  delete reporter;
}

TEST_F(GAReporterTest, AProxyFoundWhileSendingAppliesFromTheNextEvent) {
  // The same server plays the collector and the proxy, so both events arrive here and only their
  // request lines tell which way they were sent.
  LoopbackServer proxy(LoopbackServer::answers({answer(200, "OK"), answer(200, "OK")}));
  // A reporter whose proxy service always names the loopback proxy.
  class ProxiedReporter : public GAReporterImpl {
   public:
    ProxiedReporter(const std::string& endpoint, const std::string& proxyUrl) : GAReporterImpl(endpoint) {
      // Widens the address one character at a time, which is correct because a loopback URL is
      // plain ASCII.
      proxy_->setUrl(std::u16string(proxyUrl.begin(), proxyUrl.end()));
    }
    void refreshProxy() override { setProxy(proxy_); }

   private:
    std::shared_ptr<Proxy::Proxy> proxy_ = std::make_shared<Proxy::Proxy>();
  } reporter(proxy.url("/analytics"), proxy.url(""));

  reporter.reportEvent("c", "first", "", -1);
  // The second event may only be reported once the first is answered; otherwise another sender
  // could take it before the proxy is in place.
  ASSERT_TRUE(pollUntil([&] { return lines_.hasLineContaining("response status: 200"); }));
  reporter.reportEvent("c", "second", "", -1);
  ASSERT_TRUE(pollUntil([&] { return proxy.connectionCount() == 2 && !proxy.received(1).empty(); }));
  reporter.cancelAll();
  // A direct request names only the path in its first line.
  EXPECT_EQ(proxy.received(0).rfind("POST /analytics HTTP/1.1\r\n", 0), 0u) << proxy.received(0);
  // A request sent through a proxy names the full URL, so this line proves that the proxy was in
  // use.
  EXPECT_EQ(proxy.received(1).rfind("POST " + proxy.url("/analytics") + " HTTP/1.1\r\n", 0), 0u) << proxy.received(1);
  EXPECT_TRUE(lines_.hasLineEndingWith("setting the proxy to the httpClient to " + proxy.url("")));
}

TEST(GAReporterEndpoint, EmptyEndpointMeansTheDeploymentDefault) {
  // Only the scheme and the path are checked, which leaves the host open.
  EXPECT_EQ(GAReporterImpl::defaultEndpoint().rfind("https://", 0), 0u);
  EXPECT_NE(GAReporterImpl::defaultEndpoint().find("/REST/v3.0/analytics"), std::string::npos);
}
