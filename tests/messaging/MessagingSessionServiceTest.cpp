// The registry of messaging sessions: which configuration or connection opens a session, which is
// refused and what becomes of the open one; handlers for sessions open before and after; closing,
// leaving, stopping; and the configuration text kept out of the log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/MessagingSessionService.h"
#include "tests/messaging/FakeBrowserConnection.h"
#include "tests/messaging/HeldWorkerService.h"
#include "tests/messaging/SessionFixtures.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PubNubStandIn.h"

using MessagingService::MessagingSessionService;
using MessagingService::SessionMessage;
using Kind = PubNubStandIn::Kind;
using std::chrono::seconds;
using namespace session_test;

namespace {

void traceAll() {
  for (const char* name : {"MessagingSessionService", "PubNubSession", "WebSocketSession", "PubNubChannelCreator"})
    logger::get_logger(name)->set_level(logger::trace);
}

struct Registry {
  Registry() { traceAll(); }

  std::shared_ptr<FakeBrowserConnection> browser(const std::string& id, const std::vector<std::string>& modeNames = {"AES-256-CBC"},
                                                 const std::string& key = kKey32) {
    auto connection = std::make_shared<FakeBrowserConnection>(id, browserInfo(id, modeNames, key));
    service.onWebSocketSessionCreated(connection);
    return connection;
  }
  void pubNub(const std::string& id, const std::string& key = kKey32) {
    service.onPubNubSessionCreated(text(pubNubConfig(standIn.serviceUrl(), id, {"AES-256-CBC"}, key)));
  }
  // A page request on a browser session (encrypted, as the session was started).
  static bool frame(FakeBrowserConnection& connection, const std::string& context, const std::string& content) {
    return connection.frame(text(encrypted(pageRequest(context, content)).to_json()));
  }
  void inject(const std::string& context, const std::string& content) {
    standIn.inject("s", text(encrypted(pageRequest(context, content)).to_json()));
  }
  void publish(const std::string& id, const std::string& content) {
    SessionMessage reply(pageRequest("upload", content, "tessarin-app"), id);
    reply.type = "response";
    service.publish(reply);
  }
  // What the browser received, decrypted.
  static std::vector<std::string> sent(FakeBrowserConnection& connection) {
    std::vector<std::string> contents;
    for (const auto& frame : connection.sent()) contents.push_back(decrypted(published(frame)).content);
    return contents;
  }
  // The messages the app published on the stand-in, decrypted, after the session-active ones.
  std::vector<std::string> publishedOnPubNub() {
    std::vector<std::string> contents;
    for (const auto& request : standIn.requests(Kind::publish)) {
      const messaging::message m = published(request.message);
      if (m.context != "session-active") contents.push_back(decrypted(m).content);
    }
    return contents;
  }

  LineCapture capture;
  PubNubStandIn standIn{seconds(30)};
  MessagingSessionService service;
};

}  // namespace

// A context subscribed before any session reaches the first one; one subscribed while sessions are open
// reaches them at once; an unsubscribed context reaches none of them.
TEST(MessagingSessionService, ContextsReachSessionsOpenedBeforeAndAfter) {
  Registry r;
  Received uploads, downloads;
  r.service.subscribe("upload", uploads.handler());
  const auto a = r.browser("a");
  r.service.subscribe("download", downloads.handler());
  const auto b = r.browser("b");
  ASSERT_TRUE(Registry::frame(*a, "upload", "{\"n\":1}"));
  ASSERT_TRUE(Registry::frame(*a, "download", "{\"n\":2}"));
  ASSERT_TRUE(Registry::frame(*b, "upload", "{\"n\":3}"));
  ASSERT_TRUE(Registry::frame(*b, "download", "{\"n\":4}"));
  ASSERT_TRUE(uploads.waitFor(2));
  ASSERT_TRUE(downloads.waitFor(2));

  r.service.unsubscribeContext("upload");
  ASSERT_TRUE(Registry::frame(*a, "upload", "{\"n\":5}"));
  ASSERT_TRUE(Registry::frame(*a, "download", "{\"n\":6}"));
  ASSERT_TRUE(downloads.waitFor(3));
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(r.capture.hasLineEndingWith("Unsubscribe from upload channel"));
}

// A PubNub configuration for an id that is open already opens nothing, whatever the open session's
// kind: the open one goes on, and the refusal is an error line.
TEST(MessagingSessionService, APubNubConfigurationForAnOpenIdIsRefused) {
  for (const bool openIsBrowser : {true, false}) {
    Registry r;
    Received uploads;
    r.service.subscribe("upload", uploads.handler());
    std::shared_ptr<FakeBrowserConnection> browser;
    if (openIsBrowser) {
      browser = r.browser("x");
    } else {
      r.pubNub("x");
      ASSERT_TRUE(r.standIn.waitForHeldPolls(1));
    }
    const std::size_t pollsBefore = r.standIn.requests(Kind::subscribe).size();
    r.pubNub("x");
    EXPECT_EQ(r.service.sessionCount(), 1u);
    EXPECT_EQ(r.service.isWebSocketSession("x"), openIsBrowser);
    EXPECT_TRUE(r.capture.hasLineContaining(std::string("Not creating a PubNub session with id: x from config: ****: a ") +
                                            (openIsBrowser ? "WebSocket" : "PubNub") + " session of that id is open"));
    EXPECT_EQ(r.standIn.requests(Kind::publish).size(), openIsBrowser ? 0u : 1u) << "the refused one sent nothing";

    r.publish("x", "{\"reply\":1}");
    if (openIsBrowser) {
      ASSERT_TRUE(Registry::frame(*browser, "upload", "{}"));
      EXPECT_EQ(Registry::sent(*browser), std::vector<std::string>{"{\"reply\":1}"});
    } else {
      EXPECT_EQ(r.standIn.requests(Kind::subscribe).size(), pollsBefore) << "the refused one never polled";
      r.inject("upload", "{}");
      EXPECT_EQ(r.publishedOnPubNub(), std::vector<std::string>{"{\"reply\":1}"});
    }
    ASSERT_TRUE(uploads.waitFor(1)) << openIsBrowser;
    EXPECT_EQ(uploads.get().at(0).session, "x");
  }
}

// A browser connection for the id of a PubNub session takes the id over: the PubNub session is stopped
// on the worker, the browser session is the one that publishes.
TEST(MessagingSessionService, ABrowserConnectionTakesOverAPubNubSession) {
  Registry r;
  Received uploads;
  r.service.subscribe("upload", uploads.handler());
  r.pubNub("x");
  ASSERT_TRUE(r.service.isPubNubSession("x"));
  const auto browser = r.browser("x");
  EXPECT_TRUE(r.service.isWebSocketSession("x"));
  EXPECT_EQ(r.service.sessionCount(), 1u);
  EXPECT_TRUE(r.capture.hasLineEndingWith("Close existing PubNub session: x"));
  ASSERT_TRUE(pollUntil([&] { return r.capture.hasLineEndingWith("Destroying the session: x"); }));

  r.publish("x", "{\"reply\":1}");
  EXPECT_EQ(Registry::sent(*browser), std::vector<std::string>{"{\"reply\":1}"});
  EXPECT_TRUE(r.publishedOnPubNub().empty());
  r.inject("upload", "{\"via\":\"pubnub\"}");
  ASSERT_TRUE(Registry::frame(*browser, "upload", "{\"via\":\"browser\"}"));
  ASSERT_TRUE(uploads.waitFor(1));
  EXPECT_FALSE(uploads.waitFor(2, std::chrono::milliseconds(200)));
  EXPECT_EQ(uploads.get().at(0).content, "{\"via\":\"browser\"}");
}

// A second verified connection for the id of a browser session fails and is closed; the first goes on.
TEST(MessagingSessionService, ASecondBrowserConnectionForAnIdFails) {
  Registry r;
  Received uploads;
  r.service.subscribe("upload", uploads.handler());
  const auto first = r.browser("x");
  const auto second = std::make_shared<FakeBrowserConnection>("x", browserInfo("x"));
  try {
    r.service.onWebSocketSessionCreated(second);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Duplicate websocket session");
  }
  EXPECT_FALSE(second->socketOpen()) << "the discarded session closed its connection";
  EXPECT_TRUE(first->socketOpen());
  ASSERT_TRUE(Registry::frame(*first, "upload", "{}"));
  ASSERT_TRUE(uploads.waitFor(1));
  r.publish("x", "{\"reply\":1}");
  EXPECT_EQ(Registry::sent(*first), std::vector<std::string>{"{\"reply\":1}"});
}

// Registering an error handler again replaces it for the sessions that are open.
TEST(MessagingSessionService, AnErrorHandlerRegisteredAgainReplacesTheFirst) {
  Registry r;
  std::mutex mutex;
  std::vector<std::string> errors;
  auto handler = [&](const char* name) {
    return [&, name](const messaging::messaging_error& e, const std::string& id) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(std::string(name) + " " + std::to_string(e.type) + " " + id);
    };
  };
  Received uploads;
  r.service.subscribe("upload", uploads.handler());
  r.service.registerErrorHandler(handler("first"));
  const auto browser = r.browser("x");
  r.service.registerErrorHandler(handler("second"));
  ASSERT_TRUE(browser->frame(text(pageRequest("upload", "{\"iv\":\"AAAA\",\"cipherText\":\"AAAA\"}").to_json())));
  ASSERT_TRUE(pollUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !errors.empty();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(errors, std::vector<std::string>{"second 2 x"});
}

// A closed session is out of the table at once: a publish for its id finds nothing; closing an unknown
// id only says so.
TEST(MessagingSessionService, AfterACloseAPublishFindsNoSession) {
  Registry r;
  const auto browser = r.browser("x");
  r.service.closeSession("x");
  r.publish("x", "{\"reply\":1}");
  EXPECT_TRUE(browser->sent().empty());
  EXPECT_TRUE(r.capture.hasLineEndingWith("publish: No session found, will not publish message"));
  ASSERT_TRUE(pollUntil([&] { return !browser->socketOpen(); }));
  r.service.closeSession("y");
  EXPECT_TRUE(r.capture.hasLineEndingWith("Cannot close session: y. It does not exist"));
}

// A session whose start fails is closed with its error line: a key the encrypt channel refuses.
TEST(MessagingSessionService, ASessionWhoseStartFailsIsClosed) {
  Registry r;
  const auto browser = r.browser("w", {"AES-256-CBC"}, kKey16);
  r.pubNub("p", kKey16);
  EXPECT_TRUE(r.capture.hasLineContaining("Failed to start WebSocket session: w, error: "));
  EXPECT_TRUE(r.capture.hasLineContaining("Failed to start PubNub session: p, error: "));
  EXPECT_EQ(r.service.sessionCount(), 0u);
  ASSERT_TRUE(pollUntil([&] { return !browser->socketOpen(); }));
  EXPECT_TRUE(r.standIn.requests(Kind::publish).empty());
}

// A session whose start failed serves nothing from then on, though its close waits behind a held
// worker: the page's requests right after the failed start, in the clear or encrypted, relayed by the
// connection or by a server call that had taken the frame callback already, reach no handler and draw
// no answer; once the worker runs, the session is released and its websocket closed.
TEST(MessagingSessionService, ASessionWhoseStartFailedServesNoRequestWhileItsCloseWaits) {
  LineCapture capture;
  traceAll();
  Received uploads;
  std::shared_ptr<FakeBrowserConnection> browser;
  {
    HeldWorkerService service;
    service.subscribe("upload", [&](const SessionMessage& request) {
      uploads.add(request);
      SessionMessage reply(pageRequest("upload", "{\"reply\":1}", "tessarin-app"), request.session);
      reply.type = "response";
      service.publish(reply);
    });
    service.holdWorker();
    browser = std::make_shared<FakeBrowserConnection>("w", browserInfo("w", {"AES-256-CBC"}, kKey16));
    service.onWebSocketSessionCreated(browser);
    ASSERT_TRUE(capture.hasLineContaining("Failed to start WebSocket session: w, error: "));
    EXPECT_EQ(service.sessionCount(), 0u);
    const std::string clear = text(pageRequest("upload", "{\"n\":1}").to_json());
    const std::string sealed = text(encrypted(pageRequest("upload", "{\"n\":2}")).to_json());
    EXPECT_FALSE(browser->frame(clear));
    EXPECT_FALSE(browser->frame(sealed));
    const auto held = browser->heldFrameCallback();
    ASSERT_TRUE(held);
    held(clear);
    held(sealed);
    EXPECT_TRUE(browser->socketOpen()) << "the close waits for the worker";
    service.releaseWorker();
    ASSERT_TRUE(pollUntil([&] { return !browser->socketOpen(); }));
  }
  // The service is gone: every delivery of the session's channel has run or was dropped.
  EXPECT_EQ(uploads.size(), 0u);
  EXPECT_TRUE(browser->sent().empty());
}

// The same for a PubNub session: its poll loop runs on until the session is released, and a request
// it receives after the failed start (in the clear, as the stack never switched) reaches no handler.
TEST(MessagingSessionService, APubNubSessionWhoseStartFailedServesNoRequestWhileItsCloseWaits) {
  LineCapture capture;
  traceAll();
  Received uploads;
  PubNubStandIn standIn{seconds(30)};
  {
    HeldWorkerService service;
    service.subscribe("upload", uploads.handler());
    service.holdWorker();
    service.onPubNubSessionCreated(text(pubNubConfig(standIn.serviceUrl(), "p", {"AES-256-CBC"}, kKey16)));
    ASSERT_TRUE(capture.hasLineContaining("Failed to start PubNub session: p, error: "));
    EXPECT_EQ(service.sessionCount(), 0u);
    ASSERT_TRUE(standIn.waitForHeldPolls(1));
    const std::size_t polls = standIn.requests(Kind::subscribe).size();
    standIn.inject("s", text(pageRequest("upload", "{\"n\":1}").to_json()));
    // The loop polls again only once it has handed the request on to the delivery worker.
    ASSERT_TRUE(standIn.waitForRequests(Kind::subscribe, polls + 1));
    bool carried = false;
    for (const auto& request : standIn.requests(Kind::subscribe)) carried = carried || request.replyItems > 0;
    ASSERT_TRUE(carried);
    service.releaseWorker();
  }
  // The service is gone: every delivery of the session's channels has run or was dropped.
  EXPECT_EQ(uploads.size(), 0u);
  EXPECT_TRUE(standIn.requests(Kind::publish).empty());
}

// After leaveAllSessions no page request reaches a handler, on either kind; the sessions stay
// registered, and the PubNub one told the service it leaves.
TEST(MessagingSessionService, AfterLeaveAllSessionsNoRequestIsCarriedOut) {
  Registry r;
  Received uploads;
  r.service.subscribe("upload", uploads.handler());
  const auto browser = r.browser("w");
  r.pubNub("p");
  r.service.leaveAllSessions();
  EXPECT_EQ(r.service.sessionCount(), 2u);
  EXPECT_FALSE(Registry::frame(*browser, "upload", "{}"));
  EXPECT_EQ(r.standIn.requests(Kind::leave).size(), 1u);
  r.inject("upload", "{\"late\":1}");
  EXPECT_FALSE(uploads.waitFor(1, std::chrono::milliseconds(200)));
  // A context subscribed afterwards reaches no left session either.
  Received downloads;
  r.service.subscribe("download", downloads.handler());
  r.inject("download", "{}");
  EXPECT_FALSE(downloads.waitFor(1, std::chrono::milliseconds(200)));
}

// After stopAllSessions nothing opens a session.
TEST(MessagingSessionService, AfterStopNothingOpens) {
  Registry r;
  const auto browser = r.browser("w");
  r.service.stopAllSessions();
  EXPECT_FALSE(browser->frame("{}"));
  r.pubNub("p");
  EXPECT_TRUE(r.capture.hasLineContaining("Not creating a PubNub session from config: ****: the messaging service is stopped"));
  EXPECT_THROW(r.browser("v"), std::runtime_error);
  EXPECT_EQ(r.service.sessionCount(), 1u);
  EXPECT_TRUE(r.standIn.requests().empty());
  // A session refused because the application is stopping is no fault.
  const auto levels = r.capture.levels();
  const auto lines = r.capture.lines();
  for (std::size_t i = 0; i < levels.size(); ++i)
    EXPECT_TRUE(levels[i] != logger::warning && levels[i] != logger::error) << lines[i];
}

// The configuration text never reaches the log, nor a token or the key, whether the session opens or
// not.
TEST(MessagingSessionService, TheConfigurationIsNeverLogged) {
  Registry r;
  r.pubNub("good");
  Json::Value bad = pubNubConfig(r.standIn.serviceUrl(), "");
  bad["providers"][0]["providerinfo"]["serviceurl"] = "host.example/elsewhere";
  r.service.onPubNubSessionCreated(text(bad));
  r.service.onPubNubSessionCreated("{\"sessionid\":\"half\", \"providers\": [{\"pubtoken\": \"" + std::string(kPubToken));
  EXPECT_TRUE(r.capture.hasLineContaining("Create new PubNub session with id: good from config: ****"));
  EXPECT_TRUE(r.capture.hasLineContaining("Failed to start PubNub session:  with config: \"****\", error: "));
  for (const auto& line : r.capture.lines()) {
    for (const char* secret : {kPubToken, kSubToken, kKey32, "elsewhere"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// A session closed while one of its handlers is still publishing is released when that publish ends,
// on the channel's delivery worker: the release is handed to the service's worker, never run there.
TEST(MessagingSessionService, TheLastReleaseNeverHappensOnADeliveryWorker) {
  Registry r;
  std::mutex mutex;
  std::condition_variable changed;
  bool replying = false;
  bool release = false;
  r.standIn.onPublish([&](const PubNubStandIn::Request& request) {
    if (published(request.message).context == "session-active") return;
    std::unique_lock<std::mutex> lock(mutex);
    replying = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  std::atomic<bool> replied{false};
  r.service.subscribe("upload", [&](const SessionMessage& request) {
    r.publish(request.session, "{\"reply\":1}");
    replied = true;
  });
  r.pubNub("x");
  ASSERT_TRUE(r.standIn.waitForHeldPolls(1));
  r.inject("upload", "{}");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, seconds(20), [&] { return replying; }));
  }
  // The browser takes the id over: the PubNub session is stopped, and only the publish holds it.
  const auto browser = r.browser("x");
  ASSERT_TRUE(pollUntil([&] { return r.capture.hasLineEndingWith("Destroying the session: x"); }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(pollUntil([&] { return replied.load(); }));
  ASSERT_TRUE(pollUntil([&] { return r.standIn.heldPolls() == 0; })) << "the PubNub session was released";
  EXPECT_FALSE(r.capture.hasLineContaining("destroyed on its own delivery thread"));
  EXPECT_FALSE(r.capture.hasLineContaining("on its own poll thread"));
}
