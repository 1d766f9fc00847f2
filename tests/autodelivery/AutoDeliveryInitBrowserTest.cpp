// The web page's watched-folder requests through the fake messaging provider, on the scripted portal,
// the recording scheduler, a real configuration store and the real transfer event delegator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "autodelivery/AutoDeliveryInitBrowser.h"
#include "logging/Logger.h"
#include "portal/MessageFormatter.h"
#include "tests/autodelivery/WatchedFolderServices.h"
#include "tests/portal/FakeTransferEventHandler.h"
#include "tests/support/LineCapture.h"

namespace {

using MessagingService::SessionMessage;

// The bodies the scripted portal answers with: kUser for a token check, the two configurations for
// a configuration read.
const char kUser[] = "{\"emailAddress\":\"u@example.com\"}";
const char kComplete[] = "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"folder\":\"/in\",\"transferDirection\":\"DOWNLOAD\"}";
// Differs from kComplete in the missing "folder" alone, so a refusal of this body comes down to
// that one key.
const char kNoFolder[] = "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"transferDirection\":\"DOWNLOAD\"}";
// Replies are compared as whole strings, so the closing newline is part of what is expected.
const char kSuccess[] = "{\"error\":null,\"status\":\"success\"}\n";

// Expected text made with the formatter itself: a comparison against it proves which message was
// chosen, not how the JSON is laid out. The literals in RefusedRequests pin the layout.
std::string failure(const std::string& text) { return MessageFormatter().formatGenericContent("fail", text); }

// The session, originator and message id are fixed because send() expects the same values back in
// each reply; change them in both places.
SessionMessage request(const std::string& context, const std::string& content) {
  SessionMessage message;
  message.session = "sess-1";
  message.originator = "page-1";
  message.messageid = "msg-1";
  message.type = "request";
  message.context = context;
  message.content = content;
  return message;
}

// Each test drives the handler from outside: send() delivers a request through the fake provider,
// the subscribed handler answers through the same provider, and the test then looks at the
// replies, the token store, the portal calls and the published commands.
class AutoDeliveryInitBrowserTest : public ::testing::Test {
 protected:
  AutoDeliveryInitBrowserTest() {
    // Debug has to be on before subscribe(), because the SUBSCRIBE lines are written during that
    // call and a test looks for them.
    logger::get_logger("AutoDeliveryInitBrowser")->set_level(logger::debug);
    // Opens the store's logger down to trace, so that a plain token written there would also be
    // among the captured lines that the secrecy checks search.
    logger::get_logger("JsonConfig")->set_level(logger::trace);
    // A 200 ends a revocation at its first answer, so a test that causes one is left with no retry
    // waiting.
    services.portal.setDefault(ScriptedPortal::INVALIDATE, 200);
    browser.subscribe();
  }
  // The body runs while all members are still alive, so the handler can leave the provider here.
  // Loggers are looked up by name and outlive the fixture, hence the return to info for the tests
  // that follow.
  ~AutoDeliveryInitBrowserTest() override {
    browser.unsubscribe();
    logger::get_logger("AutoDeliveryInitBrowser")->set_level(logger::info);
    logger::get_logger("JsonConfig")->set_level(logger::info);
  }

  // Delivers the request as the page's session does and returns the replies it got.
  std::vector<SessionMessage> send(const std::string& context, const std::string& content) {
    // The provider keeps all messages published so far. Remembering the count lets the end of the
    // list be cut off as this request's replies: with 2 messages before and 4 after, the last two
    // are returned. This relies on the handler answering before deliver() returns.
    const std::size_t before = services.provider.published().size();
    EXPECT_TRUE(services.provider.deliver(request(context, content))) << context;
    const std::vector<SessionMessage> all = services.provider.published();
    std::vector<SessionMessage> replies(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Checks the envelope of whatever came back. With no reply at all the loop passes, so the
    // caller has to compare the returned list to prove how many there were.
    for (const SessionMessage& reply : replies) {
      EXPECT_EQ(reply.type, "response");
      EXPECT_EQ(reply.context, context);
      EXPECT_EQ(reply.session, "sess-1");
      EXPECT_EQ(reply.originator, "page-1");
      EXPECT_EQ(reply.messageid, "msg-1");
    }
    return replies;
  }
  static std::vector<std::string> contents(const std::vector<SessionMessage>& replies) {
    std::vector<std::string> texts;
    for (const SessionMessage& reply : replies) texts.push_back(reply.content);
    return texts;
  }

  // The order of these members matters: the capture exists before anything can log, and the
  // services before the handler that uses them. Destruction runs the other way round, so the
  // handler goes first.
  LineCapture lines;
  WatchedFolderServices services;
  AutoDeliveryInitBrowser browser;
};

TEST_F(AutoDeliveryInitBrowserTest, SubscribesItsThreeContexts) {
  for (const char* context : {"savetoken", "initautodelivery", "terminateautodelivery"}) {
    EXPECT_TRUE(services.provider.subscribed(context)) << context;
    EXPECT_TRUE(lines.hasLineEndingWith(std::string("-DEBUG] SUBSCRIBE ") + context + " in sub channel"));
  }
  browser.unsubscribe();
  for (const char* context : {"savetoken", "initautodelivery", "terminateautodelivery"})
    EXPECT_FALSE(services.provider.subscribed(context)) << context;
  // Restores the subscription, so that the destructor's unsubscribe() meets the same state as
  // after the other tests.
  browser.subscribe();
}

// Requests refused before anything is stored, removed or published.
TEST_F(AutoDeliveryInitBrowserTest, RefusedRequests) {
  // Gives the store an entry that a wrongly accepted terminate request for "ad-1" could remove; an
  // empty store would hide that.
  ASSERT_TRUE(services.config.addToken("ad-1", "tok-1"));
  const std::string noBody =
      "{\"error\":{\"code\":\"code\",\"message\":\"Cannot read request body or no body present.\"},\"status\":\"fail\"}\n";
  const std::string noId =
      "{\"error\":{\"code\":\"code\",\"message\":\"Auto Delivery ID is empty. Expected {\\\"autoDeliveryId\\\": "
      "\\\"<UniqueId>\\\"}\"},\"status\":\"fail\"}\n";
  const std::string noToken = "{\"error\":{\"code\":\"code\",\"message\":\"Token is empty.\"},\"status\":\"fail\"}\n";
  const std::string invalid = failure("Auto Delivery ID is invalid.");
  EXPECT_EQ(std::string("Cannot read request body or no body present.").size(), 44u);
  struct Case {
    std::string content;
    std::string answer;
    bool savetokenOnly;  // the answer of "savetoken" only (the others take the request)
  };
  // The rows follow the order of the checks: body, id, token. Valid JSON that is no object is
  // refused like unreadable text, and an id that is a number counts as empty. "{}" lacks both id
  // and token and gets the id's answer, which shows that the id is looked at first. The invalid
  // ids come with a token, and the 129 characters are one more than the longest id accepted below.
  const Case cases[] = {
      {"not json", noBody, false},
      {"", noBody, false},
      {"null", noBody, false},
      {"[\"ad-1\"]", noBody, false},
      {"\"ad-1\"", noBody, false},
      {"{}", noId, false},
      {"{\"autoDeliveryId\":\"\",\"token\":\"t\"}", noId, false},
      {"{\"autoDeliveryId\":5,\"token\":\"t\"}", noId, false},
      {"{\"autoDeliveryId\":\"../x\",\"token\":\"t\"}", invalid, false},
      {"{\"autoDeliveryId\":\"x?y=\",\"token\":\"t\"}", invalid, false},
      {"{\"autoDeliveryId\":\".a\",\"token\":\"t\"}", invalid, false},
      {"{\"autoDeliveryId\":\"a/b\",\"token\":\"t\"}", invalid, false},
      {"{\"autoDeliveryId\":\"a b\",\"token\":\"t\"}", invalid, false},
      {"{\"autoDeliveryId\":\"\\u00e9\",\"token\":\"t\"}", invalid, false},
      {"{\"autoDeliveryId\":\"" + std::string(129, 'a') + "\",\"token\":\"t\"}", invalid, false},
      {"{\"autoDeliveryId\":\"ad-1\"}", noToken, true},
      {"{\"autoDeliveryId\":\"ad-1\",\"token\":\"\"}", noToken, true},
      {"{\"autoDeliveryId\":\"ad-1\",\"token\":7}", noToken, true},
  };
  // The whole text of the configuration is compared afterwards, so an entry added under some other
  // id would be noticed as well.
  const std::string before = services.configText();
  for (const Case& c : cases) {
    for (const char* context : {"savetoken", "initautodelivery", "terminateautodelivery"}) {
      // The other two contexts work with the id alone, so these rows would not be refused there
      // and could change the store.
      if (c.savetokenOnly && std::string(context) != "savetoken") continue;
      SCOPED_TRACE(std::string(context) + " " + c.content);
      // A list of one element also proves that a refused request gets exactly one reply.
      EXPECT_EQ(contents(send(context, c.content)), std::vector<std::string>{c.answer});
    }
  }
  EXPECT_EQ(services.configText(), before);
  EXPECT_TRUE(services.portal.calls().empty());
  EXPECT_TRUE(services.notifier.messages().empty());
}

TEST_F(AutoDeliveryInitBrowserTest, SaveTokenStoresItEncrypted) {
  const std::string id(128, 'z');  // the longest id there is
  EXPECT_EQ(contents(send("savetoken", "{\"autoDeliveryId\":\"ad-1.x_Y\",\"token\":\"s3cr3t-token\"}")),
            std::vector<std::string>{kSuccess});
  EXPECT_EQ(contents(send("savetoken", "{\"autoDeliveryId\":\"" + id + "\",\"token\":\"other\"}")),
            std::vector<std::string>{kSuccess});
  // Read back through the store the token is plain again; the two checks on the file's text below
  // show that it is kept there in another form.
  EXPECT_EQ(services.config.getToken("ad-1.x_Y"), "s3cr3t-token");
  EXPECT_EQ(services.config.getToken(id), "other");
  EXPECT_EQ(services.configText().find("s3cr3t-token"), std::string::npos);
  EXPECT_NE(services.configText().find("\"ad-1.x_Y\" : \"v2:"), std::string::npos) << services.configText();
  EXPECT_TRUE(lines.hasLineEndingWith("-INFO] Auto Delivery was enabled."));
  // The twelve characters of the token appear as six asterisks, so the masked line does not show
  // its length either.
  EXPECT_TRUE(lines.hasLineContaining(
      "-DEBUG] handleSaveTokenRequest(msg), msg.context = savetoken, msg.content = {\"autoDeliveryId\":\"ad-1.x_Y\","
      "\"token\":\"******\"}"));
  EXPECT_FALSE(lines.hasLineContaining("s3cr3t-token"));
  EXPECT_TRUE(services.portal.calls().empty());
  EXPECT_TRUE(services.notifier.messages().empty());
}

// The content line of every request shows no secret, whatever shape the page's content has: a
// secret under another name, inside a JSON text carried as a string, in a URL, or in a content that
// is no JSON document.
TEST_F(AutoDeliveryInitBrowserTest, TheContentLineShowsNoSecretOfAnyShape) {
  // One marker value sits in all rows, so a single search decides for each shape whether it got
  // through.
  const struct {
    const char* shape;
    std::string content;
  } cases[] = {
      {"another name", R"({"autoDeliveryId":"ad-1","accessToken":"QZ-SECRET"})"},
      {"a key as a word", R"({"autoDeliveryId":"ad-1","sessionKey":"QZ-SECRET"})"},
      {"a JSON text in a string", R"({"autoDeliveryId":"ad-1","p":"{\"token\":\"QZ-SECRET\"}"})"},
      {"a URL", R"({"autoDeliveryId":"ad-1","u":"https://h/cb?token=QZ-SECRET"})"},
      {"single quotes", R"({'autoDeliveryId':'ad-1','token':'QZ-SECRET'})"},
  };
  for (const auto& c : cases) {
    // Without this, a line from the row before could satisfy the first check or fail the second.
    lines.clear();
    send("initautodelivery", c.content);
    // Proves that the line was written at all; otherwise the search for the marker would pass on
    // an empty log.
    EXPECT_TRUE(lines.hasLineContaining("msg.content = ")) << c.shape;
    EXPECT_FALSE(lines.hasLineContaining("QZ-SECRET")) << c.shape << ": " << ::testing::PrintToString(lines.lines());
  }
}

// A token the configuration cannot keep (its file cannot be replaced) is not answered as saved.
TEST_F(AutoDeliveryInitBrowserTest, ATokenThatCannotBeStoredIsNoSuccess) {
  // Replaces the file with a directory that has something in it. A file cannot be renamed over
  // such a directory, so the store's write fails. The services are already running by now, so
  // their start is not affected.
  const std::string file = services.temp.file("TessarinClient.json");
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/in-the-way");
  EXPECT_EQ(contents(send("savetoken", "{\"autoDeliveryId\":\"ad-1\",\"token\":\"tok-1\"}")),
            std::vector<std::string>{failure("Cannot store the token.")});
}

TEST_F(AutoDeliveryInitBrowserTest, InitWithACompleteSubscription) {
  // The request below carries no token, so the "tok-1" seen in the portal calls and in the
  // published command can come from the store alone.
  ASSERT_TRUE(services.config.addToken("ad-1", "tok-1"));
  services.portal.script(ScriptedPortal::VALIDATE, 200, kUser);
  services.portal.script(ScriptedPortal::READ, 200, kComplete);
  // Two replies to one request: the first reports the token check, the second the configuration
  // read. The rows of InitRefusals show the split, as a refused token gives one failure and a
  // refused configuration a success followed by a failure.
  EXPECT_EQ(contents(send("initautodelivery", "{\"autoDeliveryId\":\"ad-1\"}")),
            (std::vector<std::string>{kSuccess, kSuccess}));
  const std::vector<UserCommandMessage> valid = services.commands(SUBSCRIPTION_VALID);
  // Has to be an ASSERT, because the lines below index the first command and would read past an
  // empty list.
  ASSERT_EQ(services.publishedTypes(), std::vector<int>{SUBSCRIPTION_VALID});
  EXPECT_EQ(valid[0].getValue("token"), "tok-1");
  EXPECT_EQ(valid[0].getValue("emailAddress"), "u@example.com");
  EXPECT_EQ(valid[0].getValue("folder"), "/in");
  EXPECT_EQ(services.config.getToken("ad-1"), "tok-1");
  EXPECT_EQ(services.portal.count(ScriptedPortal::INVALIDATE), 0u);
  for (const ScriptedPortal::Made& made : services.portal.calls()) EXPECT_EQ(made.token, "tok-1");
  EXPECT_TRUE(lines.hasLineEndingWith("-INFO] Initiating auto delivery"));
}

// The portal's refusals during "initautodelivery": the token goes (and is revoked), the page hears why.
TEST_F(AutoDeliveryInitBrowserTest, InitRefusals) {
  struct Case {
    const char* name;
    std::int32_t validate;
    const char* userInfo;
    std::int32_t read;  // 0: not read
    const char* configuration;
    std::vector<std::string> answers;
    std::vector<int> published;
  };
  // A failure in the token check ends the request with one reply, no read and nothing published. A
  // failure in the configuration read comes after the first success and also publishes
  // SUBSCRIPTION_INVALID.
  const Case cases[] = {
      {"incomplete configuration", 200, kUser, 200, kNoFolder,
       {kSuccess, failure("User subscription is invalid or incomplete")}, {SUBSCRIPTION_INVALID}},
      {"configuration missing", 200, kUser, 404, "no such configuration",
       {kSuccess, failure("no such configuration")}, {SUBSCRIPTION_INVALID}},
      {"no e-mail address", 200, "{\"name\":\"u\"}", 0, "", {failure("Cannot parse user email from validate token response.")}, {}},
      {"token refused", 401, "unauthorized", 0, "", {failure("unauthorized")}, {}},
      {"portal unreachable", -1, "connection refused", 0, "", {failure("connection refused")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets services of its own, so stored tokens, scripted answers and recorded calls
    // start from nothing.
    WatchedFolderServices row;
    row.portal.setDefault(ScriptedPortal::INVALIDATE, 200);
    AutoDeliveryInitBrowser handler;
    // Subscribes once the row's services exist, as the request is delivered through the row's
    // provider and not the fixture's.
    handler.subscribe();
    ASSERT_TRUE(row.config.addToken("ad-1", "tok-1"));
    row.portal.script(ScriptedPortal::VALIDATE, c.validate, c.userInfo);
    if (c.read != 0) row.portal.script(ScriptedPortal::READ, c.read, c.configuration);
    ASSERT_TRUE(row.provider.deliver(request("initautodelivery", "{\"autoDeliveryId\":\"ad-1\"}")));
    EXPECT_EQ(contents(row.provider.published()), c.answers);
    EXPECT_EQ(row.publishedTypes(), c.published);
    EXPECT_EQ(row.config.getToken("ad-1"), "");
    // Here the token is revoked in each row, even when the portal refused it or could not be
    // reached. The start-up validation differs: there a refused token is dropped without a
    // revocation.
    EXPECT_EQ(row.portal.count(ScriptedPortal::INVALIDATE), 1u);
    EXPECT_EQ(row.portal.count(ScriptedPortal::READ), c.read != 0 ? 1u : 0u);
    // Leaves the row's provider before both go out of scope.
    handler.unsubscribe();
  }
}

TEST_F(AutoDeliveryInitBrowserTest, TerminateRemovesTheTokenAndTellsWhetherATransferRuns) {
  ASSERT_TRUE(services.config.addToken("ad-1", "tok-1"));
  ASSERT_TRUE(services.config.addToken("ad-2", "tok-2"));
  // Stands for a running transfer of "ad-1". The answer for that id is therefore "true", while the
  // unknown id below, with no handler, gets "false".
  services.delegator.addHandler("transfer-1", std::make_shared<FakeAutoDeliveryHandler>("ad-1"));
  EXPECT_EQ(contents(send("terminateautodelivery", "{\"autoDeliveryId\":\"ad-1\"}")),
            std::vector<std::string>{"{\"error\":null,\"status\":\"success\",\"transferrunning\":\"true\"}\n"});
  EXPECT_EQ(services.config.getToken("ad-1"), "");
  EXPECT_EQ(services.config.getToken("ad-2"), "tok-2");
  // Ending an id that has no token still succeeds and still publishes the command, with an empty
  // token.
  EXPECT_EQ(contents(send("terminateautodelivery", "{\"autoDeliveryId\":\"unknown\"}")),
            std::vector<std::string>{"{\"error\":null,\"status\":\"success\",\"transferrunning\":\"false\"}\n"});

  const std::vector<UserCommandMessage> ended = services.commands(AUTO_DELIVERY_TERMINATE);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].getValue("autoDeliveryId"), "ad-1");
  // The store has already dropped the token, so the command is where a receiver can still find it.
  EXPECT_EQ(ended[0].getValue("token"), "tok-1");
  EXPECT_EQ(ended[1].getValue("autoDeliveryId"), "unknown");
  EXPECT_EQ(ended[1].getValue("token"), "");
  EXPECT_TRUE(services.portal.calls().empty());
  EXPECT_TRUE(lines.hasLineEndingWith("-INFO] Auto Delivery was disabled."));
  EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] publish event: Auto Delivery terminate"));
}

}  // namespace
