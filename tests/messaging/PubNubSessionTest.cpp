// The PubNub session against the stand-in of the remote messaging service: its two stacks, tokens and
// identities, the session-active message and the switch to encryption (also when the page answers it
// at once), the proxy, stop and leave, and its configuration failures.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/IVersionChecker.h"
#include "messaging/PubNubSession.h"
#include "modules/base/ServiceContainer.h"
#include "tests/messaging/SessionFixtures.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PubNubStandIn.h"
#include "tests/support/TunnelProxy.h"

using MessagingService::PubNubSession;
using MessagingService::SessionMessage;
using Kind = PubNubStandIn::Kind;
using std::chrono::seconds;
using namespace session_test;

namespace {

struct PubNubPage {
  void open(const Json::Value& config) {
    session->configure(text(config));
    session->subscribe("upload", received.handler());
    session->listen();
    ASSERT_TRUE(standIn.waitForHeldPolls(1));
  }
  std::string url() const { return standIn.serviceUrl(); }
  messaging::message publishedAt(std::size_t i) const {
    return published(standIn.requests(Kind::publish).at(i).message);
  }
  void inject(const messaging::message& m) { standIn.inject("s", text(m.to_json())); }
  void reply(const std::string& content) {
    SessionMessage message(pageRequest("upload", content, "tessarin-app", "r-1"), session->id());
    message.type = "response";
    session->publish(message);
  }

  PubNubStandIn standIn{seconds(30)};
  std::shared_ptr<PubNubSession> session = std::make_shared<PubNubSession>();
  Received received;
};

Json::Value contentOf(const messaging::message& m) {
  Json::Value value;
  JsonValueHelper::parseText(m.content, value, false);
  return value;
}

}  // namespace

// Publishing on "p" with the pub token, polling "s" and its presence channel with the sub token, each
// stack with a client identity of its own; the first publish is "session-active" in the clear; the
// page's encrypted upload reaches the handler decrypted under the configuration's session id, and the
// reply goes out encrypted.
TEST(PubNubSession, StacksTokensIdentitiesAndTheSwitchToEncryption) {
  PubNubPage page;
  page.open(pubNubConfig(page.url(), "sessionid"));
  EXPECT_EQ(page.session->id(), "sessionid");
  page.session->start();

  const auto publishes = page.standIn.requests(Kind::publish);
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].channel, "p");
  EXPECT_EQ(publishes[0].query.at("auth"), kPubToken);
  const std::string publisher = publishes[0].query.at("uuid");
  const auto polls = page.standIn.requests(Kind::subscribe);
  ASSERT_GE(polls.size(), 2u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.channel, "s,s-pnpres");
    EXPECT_EQ(poll.query.at("auth"), kSubToken);
    EXPECT_EQ(poll.query.at("uuid"), polls[0].query.at("uuid"));
  }
  EXPECT_NE(polls[0].query.at("uuid"), publisher);
  EXPECT_TRUE(std::regex_match(publisher, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  const messaging::message active = page.publishedAt(0);
  EXPECT_EQ(active.context, "session-active");
  EXPECT_EQ(active.type, "event");
  EXPECT_EQ(active.originator, "tessarin-app");
  const Json::Value content = contentOf(active);
  EXPECT_EQ(content["app_api_version"], "1.6");
  EXPECT_EQ(content["app_encryption"], "AES-256-CBC");
  EXPECT_EQ(content["app_version"], TESSARIN_VERSION);
  EXPECT_EQ(content["app_version"], createVersionChecker()->getCurrentVersion());

  page.inject(encrypted(pageRequest("upload", "{\"files\":[\"/a\"]}\n", "page-3", "m-9")));
  ASSERT_TRUE(page.received.waitFor(1));
  const SessionMessage upload = page.received.get().at(0);
  EXPECT_EQ(upload.session, "sessionid");
  EXPECT_EQ(upload.content, "{\"files\":[\"/a\"]}\n");
  EXPECT_EQ(upload.originator, "page-3");
  EXPECT_EQ(upload.messageid, "m-9");

  page.reply("{\"status\":\"success\"}");
  ASSERT_EQ(page.standIn.requests(Kind::publish).size(), 2u);
  const messaging::message wire = page.publishedAt(1);
  EXPECT_EQ(wire.content.find("success"), std::string::npos) << wire.content;
  EXPECT_EQ(decrypted(wire).content, "{\"status\":\"success\"}");
}

// A configuration that offers no usable encryption: "app_encryption" says "NONE" and everything stays
// in the clear.
TEST(PubNubSession, WithoutUsableEncryptionEverythingStaysClear) {
  for (const std::vector<std::string>& offered : {std::vector<std::string>{"NONE"}, std::vector<std::string>{"ROT13"}}) {
    PubNubPage page;
    page.open(pubNubConfig(page.url(), "sessionid", offered));
    page.session->start();
    EXPECT_EQ(contentOf(page.publishedAt(0))["app_encryption"], "NONE") << offered[0];
    page.reply("{\"status\":\"success\"}");
    EXPECT_EQ(page.publishedAt(1).content, "{\"status\":\"success\"}") << offered[0];
    page.inject(pageRequest("upload", "{\"clear\":1}"));
    ASSERT_TRUE(page.received.waitFor(1)) << offered[0];
    EXPECT_EQ(page.received.get().at(0).content, "{\"clear\":1}\n") << offered[0];
  }
}

// A page that answers "session-active" with its first encrypted request before the answer to the
// publish is even out: the request is always read, because the receiving stack switched first.
TEST(PubNubSession, APageAnsweringAtOnceIsAlwaysDecrypted) {
  const std::string request = text(encrypted(pageRequest("upload", "{\"n\":1}\n")).to_json());
  for (int loop = 0; loop < 200; ++loop) {
    // A stand-in of its own for each round: a poll of the round before, still on its way to the
    // stand-in, must not pass for this session's poll.
    PubNubStandIn standIn(seconds(30));
    standIn.onPublish([&](const PubNubStandIn::Request& r) {
      if (published(r.message).context == "session-active") standIn.inject("s", request);
    });
    Received received;
    auto session = std::make_shared<PubNubSession>();
    session->configure(text(pubNubConfig(standIn.serviceUrl(), "loop-" + std::to_string(loop))));
    session->subscribe("upload", received.handler());
    session->listen();
    ASSERT_TRUE(standIn.waitForHeldPolls(1)) << loop;
    session->start();
    ASSERT_TRUE(received.waitFor(1)) << loop;
    ASSERT_EQ(received.get().at(0).content, "{\"n\":1}\n") << loop;
    session.reset();
  }
}

// With a proxy detected every request of both stacks goes through it (and its credentials never reach
// the log); without one the requests go direct.
TEST(PubNubSession, EveryRequestOfBothStacksPassesTheProxy) {
  for (const bool proxied : {true, false}) {
    PubNubStandIn standIn(seconds(30));
    TunnelProxy proxy(TunnelProxy::FORWARD, standIn.port());
    FixedProxyService proxies(proxied ? "http://user:hunter2@127.0.0.1:" + std::to_string(proxy.port()) : "");
    ServiceContainer::registerInstance<ProxyService>(&proxies);
    logger::get_logger("PubNubChannelCreator")->set_level(logger::debug);
    LineCapture capture;
    {
      Received received;
      PubNubSession session;
      session.configure(text(pubNubConfig(standIn.serviceUrl(), "sessionid")));
      session.subscribe("upload", received.handler());
      session.listen();
      ASSERT_TRUE(standIn.waitForHeldPolls(1));
      session.start();
      standIn.inject("s", text(encrypted(pageRequest("upload", "{}")).to_json()));
      ASSERT_TRUE(received.waitFor(1));
      SessionMessage reply(pageRequest("upload", "{}", "tessarin-app"), "sessionid");
      session.publish(reply);
      session.leave();
    }
    ServiceContainer::unregister<ProxyService>();
    const auto requests = standIn.requests();
    for (const Kind kind : {Kind::publish, Kind::subscribe, Kind::leave})
      EXPECT_FALSE(standIn.requests(kind).empty()) << static_cast<int>(kind);
    for (const auto& r : requests) EXPECT_EQ(r.proxied, proxied) << r.target.substr(0, 40);
    if (proxied) {
      EXPECT_EQ(proxy.received().size(), standIn.connectionCount());
      EXPECT_TRUE(capture.hasLineEndingWith("Using proxy: http://******@127.0.0.1:" + std::to_string(proxy.port())));
      EXPECT_FALSE(capture.hasLineContaining("hunter2"));
    } else {
      EXPECT_TRUE(proxy.received().empty());
      EXPECT_TRUE(capture.hasLineEndingWith("No proxy detected"));
    }
  }
}

// Without "sessionid" the session's id is a new UUID for every configuration.
TEST(PubNubSession, WithoutASessionIdEachConfigurationGetsANewOne) {
  PubNubStandIn standIn;
  PubNubSession first, second;
  first.configure(text(pubNubConfig(standIn.serviceUrl(), "")));
  second.configure(text(pubNubConfig(standIn.serviceUrl(), "")));
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first.id(), uuid)) << first.id();
  EXPECT_TRUE(std::regex_match(second.id(), uuid)) << second.id();
  EXPECT_NE(first.id(), second.id());
}

// Configurations that make no session, and every operation before configure.
TEST(PubNubSession, ConfigureFailures) {
  PubNubStandIn standIn;
  Json::Value negative = pubNubConfig(standIn.serviceUrl(), "x");
  negative["providers"][0]["providerinfo"]["maxsize"] = -1;
  Json::Value elsewhere = pubNubConfig(standIn.serviceUrl(), "x");
  elsewhere["providers"][0]["providerinfo"]["serviceurl"] = "host.example/other";
  const struct {
    const char* name;
    std::string text;
    const char* what;  // the exact text, or empty for the JSON library's own
  } cases[] = {
      {"no pubnub provider", R"({"provider":"websocket","sessionid":"x"})", "Cannot create channels for PubNub"},
      {"not JSON", "{\"providers\": [", "Cannot create channels for PubNub"},
      {"root not an object", "[1,2]", "Invalid messaging service config - no root JSON object"},
      {"negative maxsize", text(negative), ""},
      {"service url with a path", text(elsewhere), nullptr},
  };
  for (const auto& c : cases) {
    PubNubSession session;
    try {
      session.configure(c.text);
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const std::exception& e) {
      if (c.what && *c.what) {
        EXPECT_STREQ(e.what(), c.what) << c.name;
      } else if (c.what) {
        EXPECT_NE(std::string(e.what()), "Cannot create channels for PubNub") << c.name;
      } else {
        EXPECT_NE(std::string(e.what()).find("serviceurl"), std::string::npos) << c.name << ": " << e.what();
      }
    }
    EXPECT_FALSE(session.isActive()) << c.name;
  }

  PubNubSession session;
  const struct {
    const char* name;
    std::function<void()> call;
    const char* what;
  } operations[] = {
      {"start", [&] { session.start(); }, "PubChannel is null pointer"},
      {"publish", [&] { session.publish(SessionMessage()); }, "PubChannel is null pointer"},
      {"stop", [&] { session.stop(); }, "SubChannel is null pointer"},
      {"leave", [&] { session.leave(); }, "SubChannel is null pointer"},
      {"listen", [&] { session.listen(); }, "SubChannel is null pointer"},
  };
  for (const auto& operation : operations) {
    try {
      operation.call();
      ADD_FAILURE() << operation.name << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), operation.what) << operation.name;
    }
  }
  EXPECT_TRUE(standIn.requests().empty());
}

// A session whose key the encrypt channel refuses publishes nothing, not even "session-active".
TEST(PubNubSession, ARefusedKeyPublishesNothing) {
  PubNubPage page;
  page.open(pubNubConfig(page.url(), "sessionid", {"AES-256-CBC"}, kKey16));
  EXPECT_THROW(page.session->start(), std::invalid_argument);
  EXPECT_TRUE(page.standIn.requests(Kind::publish).empty());
}

// The error handler gets the session's id until stop; after stop and leave no request reaches a
// handler although the poll goes on, and leave tells the service with the sub token.
TEST(PubNubSession, StopAndLeave) {
  PubNubPage page;
  page.open(pubNubConfig(page.url(), "sessionid"));
  std::mutex mutex;
  std::vector<std::string> errors;
  page.session->setErrorHandler([&](const messaging::messaging_error& e, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(std::to_string(e.type) + " " + id);
  });
  page.session->start();
  page.standIn.arm(Kind::publish, {403, "no", false, {}, -1});
  page.reply("{}");
  EXPECT_EQ(errors, (std::vector<std::string>{"1 sessionid"}));

  // A listener of the stack itself shows when the poll has delivered what came before it.
  Received probe;
  page.session->subChannel()->subscribe("probe", [&](messaging::message& m) { probe.add(SessionMessage(m, "")); });
  page.session->stop();
  page.reply("{}");
  EXPECT_EQ(errors.size(), 1u);
  page.inject(encrypted(pageRequest("upload", "{\"late\":1}")));
  page.inject(encrypted(pageRequest("probe", "{}")));
  ASSERT_TRUE(probe.waitFor(1));
  EXPECT_EQ(page.received.size(), 0u);

  page.session->leave();
  const auto leaves = page.standIn.requests(Kind::leave);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].channel, "s");
  EXPECT_EQ(leaves[0].query.at("auth"), kSubToken);
}
