// The browser websocket session over the fake connection: what reaches its handlers and with which
// session id, what it sends before and after start, its stop and leave, and its failures.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/WebSocketSession.h"
#include "tests/messaging/FakeBrowserConnection.h"
#include "tests/messaging/SessionFixtures.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using MessagingService::SessionMessage;
using MessagingService::WebSocketSession;
using namespace session_test;

namespace {

struct Browser {
  explicit Browser(Json::Value info = browserInfo("s-7"))
      : connection(std::make_shared<FakeBrowserConnection>("s-7", std::move(info))) {}

  void open() {
    session.configure(connection);
    session.subscribe("upload", received.handler());
    session.listen();
  }
  void frame(const messaging::message& m) { ASSERT_TRUE(connection->frame(text(m.to_json()))); }
  messaging::message sent(std::size_t i) { return published(connection->sent().at(i)); }
  void publish(const std::string& content) {
    SessionMessage reply(pageRequest("upload", content, "tessarin-app", "r-1"), "s-7");
    reply.type = "response";
    session.publish(reply);
  }

  std::shared_ptr<FakeBrowserConnection> connection;
  WebSocketSession session;
  Received received;
};

}  // namespace

// A request of a subscribed context reaches the handler once, named by the connection's session id;
// other contexts and other types reach nobody.
TEST(WebSocketSession, DeliversThePagesRequestsUnderTheConnectionsId) {
  Browser b;
  b.open();
  EXPECT_EQ(b.session.id(), "s-7");
  EXPECT_TRUE(b.session.isActive());
  b.frame(pageRequest("download", "{\"n\":0}"));
  messaging::message response = pageRequest("upload", "{\"n\":1}");
  response.type = "response";
  b.frame(response);
  b.frame(pageRequest("upload", "{\"n\":2}", "page-9", "m-2"));
  ASSERT_TRUE(b.received.waitFor(1));
  const SessionMessage got = b.received.get().at(0);
  EXPECT_EQ(got.session, "s-7");
  EXPECT_EQ(got.context, "upload");
  EXPECT_EQ(got.originator, "page-9");
  EXPECT_EQ(got.messageid, "m-2");
  EXPECT_EQ(got.content, "{\"n\":2}\n");
  EXPECT_FALSE(b.received.waitFor(2, std::chrono::milliseconds(100)));
}

// Every operation before configure fails with the channel's error, and the session is not active.
TEST(WebSocketSession, OperationsBeforeConfigureFail) {
  WebSocketSession session;
  EXPECT_FALSE(session.isActive());
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"publish", [&] { session.publish(SessionMessage()); }},
      {"subscribe", [&] { session.subscribe("upload", [](const SessionMessage&) {}); }},
      {"listen", [&] { session.listen(); }},
      {"start", [&] { session.start(); }},
      {"stop", [&] { session.stop(); }},
      {"leave", [&] { session.leave(); }},
      {"setErrorHandler", [&] { session.setErrorHandler([](const messaging::messaging_error&, const std::string&) {}); }},
      {"setPresenceHandler",
       [&] { session.setPresenceHandler([](const messaging::presence_event&, const std::string&) {}); }},
  };
  for (const auto& operation : operations) {
    try {
      operation.second();
      ADD_FAILURE() << operation.first << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Channel is null pointer") << operation.first;
    }
  }
}

// A handshake without a "websocket" provider makes no session: configure throws and touches nothing.
TEST(WebSocketSession, ConfigureWithoutAWebsocketConfigurationThrows) {
  const struct {
    const char* name;
    Json::Value info;
  } cases[] = {
      {"pubnub provider", browserInfo("s-7", {"AES-256-CBC"}, kKey32, "pubnub")},
      {"empty object", Json::Value(Json::objectValue)},
      {"null", Json::Value()},
  };
  for (const auto& c : cases) {
    Browser b(c.info);
    EXPECT_THROW(b.session.configure(b.connection), std::invalid_argument) << c.name;
    EXPECT_FALSE(b.session.isActive()) << c.name;
    EXPECT_TRUE(b.connection->calls().empty()) << c.name;
  }
  Browser b(Json::Value("not an object"));
  EXPECT_THROW(b.session.configure(b.connection), std::invalid_argument);
}

// unsubscribe of a context never subscribed only says so; one that was subscribed stops its deliveries.
TEST(WebSocketSession, Unsubscribe) {
  logger::get_logger("WebSocketSession")->set_level(logger::trace);
  LineCapture capture;
  Browser b;
  b.open();
  const auto callsBefore = b.connection->calls();
  b.session.unsubscribe("download");
  EXPECT_TRUE(capture.hasLineEndingWith("Cannot Unsubscribe from 'download' for channel in session: s-7. Never subscribed."));
  EXPECT_EQ(b.connection->calls(), callsBefore);

  b.session.unsubscribe("upload");
  b.session.unsubscribe("upload");
  EXPECT_EQ(capture.countLinesContaining("Unsubscribing from 'upload' for channel in session: s-7"), 2u);
  b.frame(pageRequest("upload", "{}"));
  EXPECT_FALSE(b.received.waitFor(1, std::chrono::milliseconds(100)));
}

// Before start everything goes in the clear; start switches both directions to the configured mode;
// ["NONE"] stays in the clear.
TEST(WebSocketSession, ClearBeforeStartThenTheConfiguredEncryption) {
  Browser b;
  b.open();
  b.publish("{\"before\":1}");
  EXPECT_EQ(b.sent(0).content, "{\"before\":1}");
  b.session.start();
  b.publish("{\"after\":2}");
  const messaging::message wire = b.sent(1);
  EXPECT_EQ(wire.content.find("after"), std::string::npos) << wire.content;
  EXPECT_EQ(decrypted(wire).content, "{\"after\":2}");
  b.frame(encrypted(pageRequest("upload", "{\"secret\":3}\n")));
  ASSERT_TRUE(b.received.waitFor(1));
  EXPECT_EQ(b.received.get().at(0).content, "{\"secret\":3}\n");

  Browser plain(browserInfo("s-7", {"NONE"}));
  plain.open();
  plain.session.start();
  plain.publish("{\"after\":2}");
  EXPECT_EQ(plain.sent(0).content, "{\"after\":2}");
  plain.frame(pageRequest("upload", "{\"clear\":4}"));
  ASSERT_TRUE(plain.received.waitFor(1));
  EXPECT_EQ(plain.received.get().at(0).content, "{\"clear\":4}\n");
}

// A key that is not 32 bytes is refused at start; the session stays in the clear.
TEST(WebSocketSession, StartRefusesAKeyOfAnotherLength) {
  Browser b(browserInfo("s-7", {"AES-256-CBC"}, kKey16));
  b.open();
  EXPECT_THROW(b.session.start(), std::invalid_argument);
  b.publish("{\"n\":1}");
  EXPECT_EQ(b.sent(0).content, "{\"n\":1}");
}

// stop followed by leave runs both sequences; neither reaches a handler afterwards, not even with a
// request that was already queued behind a handler call under way.
TEST(WebSocketSession, StopAndLeaveEndEveryDelivery) {
  for (const bool stopFirst : {true, false}) {
    Browser b;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    b.session.configure(b.connection);
    b.session.subscribe("upload", [&](const SessionMessage& m) {
      std::unique_lock<std::mutex> lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      b.received.add(m);
    });
    b.session.listen();
    b.frame(pageRequest("upload", "{\"n\":1}"));
    b.frame(pageRequest("upload", "{\"n\":2}"));
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
    }
    if (stopFirst) b.session.stop();
    b.session.leave();
    if (!stopFirst) b.session.stop();
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(b.received.waitFor(1));
    EXPECT_FALSE(b.received.waitFor(2, std::chrono::milliseconds(100))) << stopFirst;
    EXPECT_TRUE(b.connection->closed()) << stopFirst;
    EXPECT_FALSE(b.connection->frame(text(pageRequest("upload", "{}").to_json()))) << stopFirst;
    // A context subscribed after the end is not taken.
    b.session.subscribe("download", b.received.handler());
  }
}

// The session's error and presence handlers get its id; the connection's close is the page's "leave".
TEST(WebSocketSession, HandlersCarryTheSessionId) {
  Browser b;
  b.session.configure(b.connection);
  std::mutex mutex;
  std::vector<std::string> seen;
  b.session.setErrorHandler([&](const messaging::messaging_error& e, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back("error " + std::to_string(e.type) + " " + id);
  });
  b.session.setPresenceHandler([&](const messaging::presence_event& e, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back("presence " + e.action + " " + id);
  });
  b.session.subscribe("upload", b.received.handler());
  b.session.listen();
  b.session.start();
  b.frame(pageRequest("upload", "{\"iv\":\"AAAA\",\"cipherText\":\"AAAA\"}"));
  b.connection->socketClosed();
  ASSERT_TRUE(pollUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"error 2 s-7", "presence leave s-7"}));
  EXPECT_EQ(b.received.size(), 0u);
}
