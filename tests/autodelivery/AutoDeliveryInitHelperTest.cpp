// The watched-folder helper: its answers to the web page, the token checks and the revocation chains,
// on the scripted portal and the recording scheduler (one test on the real scheduler).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodelivery/AutoDeliveryInitHelper.h"
#include "config/JsonValueHelper.h"
#include "logging/Logger.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageFormatter.h"
#include "portal/PLUserSubscription.h"
#include "tests/autodelivery/WatchedFolderServices.h"
#include "tests/support/LineCapture.h"

namespace {

using MessagingService::SessionMessage;

// The content holds an id and a token, but the helper's answers take over just the envelope, which
// is why the tests vary the context alone.
SessionMessage pageRequest(const std::string& context = "savetoken") {
  SessionMessage request;
  request.session = "sess-1";
  request.originator = "page-1";
  request.messageid = "msg-1";
  request.type = "request";
  request.context = context;
  request.content = "{\"autoDeliveryId\":\"ad-1\",\"token\":\"secret\"}";
  return request;
}

// Only id and token are set. The e-mail address stays empty until checkUserInfo() finds one, and
// the portal fields until checkSubscription() fills them.
std::shared_ptr<PLUserSubscription> subscription(const std::string& id, const std::string& token) {
  auto user = std::make_shared<PLUserSubscription>();
  user->setAutoDeliveryId(id);
  user->setToken(token);
  return user;
}

// Calls the helper's steps directly with portal answers given as plain text, and watches what they
// leave in the store, the log, the provider and the scheduler.
class AutoDeliveryInitHelperTest : public ::testing::Test {
 protected:
  AutoDeliveryInitHelperTest() { logger::get_logger("AutoDeliveryInitHelper")->set_level(logger::debug); }
  ~AutoDeliveryInitHelperTest() override { logger::get_logger("AutoDeliveryInitHelper")->set_level(logger::info); }

  LineCapture lines;
  // A value of its own for the retry delay: the start-up validation tests pass no setting and see
  // 30, so a recorded 45 proves that the configuration was read.
  WatchedFolderServices services{"{\"rest-call-timeout\": 45}"};
  AutoDeliveryInitHelper helper;
  const MessageFormatter formatter;
};

TEST_F(AutoDeliveryInitHelperTest, AnswersToThePage) {
  const SessionMessage response = formatter.createResponseMsg(pageRequest(), "{\"a\":1}\n");
  helper.publishResponse(response);
  helper.respondSuccess(pageRequest());
  helper.respondFailure("Token is empty.", pageRequest("initautodelivery"));
  const std::vector<SessionMessage> published = services.provider.published();
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(formatter.messageToJson(published[0]), formatter.messageToJson(response));
  // The log shows the message in the form compactLine() gives it, so the expected line has to go
  // through the same function.
  EXPECT_TRUE(lines.hasLineContaining("-DEBUG] PUBLISH response message for: savetoken " +
                                      JsonValueHelper::compactLine(formatter.messageToJson(response))));
  const std::string contents[] = {"{\"error\":null,\"status\":\"success\"}\n",
                                  "{\"error\":{\"code\":\"code\",\"message\":\"Token is empty.\"},\"status\":\"fail\"}\n"};
  const char* contexts[] = {"savetoken", "initautodelivery"};
  // Message 0 is the prepared response checked above, so the helper's two own answers are at 1 and
  // 2.
  for (int i = 0; i < 2; ++i) {
    const SessionMessage& reply = published[i + 1];
    EXPECT_EQ(reply.type, "response");
    EXPECT_EQ(reply.context, contexts[i]);
    EXPECT_EQ(reply.session, "sess-1");
    EXPECT_EQ(reply.originator, "page-1");
    EXPECT_EQ(reply.messageid, "msg-1");
    EXPECT_EQ(reply.content, contents[i]);
  }

  // Without a messaging provider the lookup error reaches the caller.
  ServiceContainer::unregister<ISessionMessaging>();
  // Comes last because the provider is gone from the container from here on.
  EXPECT_THROW(helper.respondSuccess(pageRequest()), std::out_of_range);
}

TEST_F(AutoDeliveryInitHelperTest, UserInfoWithoutAnAddressDropsTheToken) {
  ASSERT_TRUE(services.config.addToken("ad-1", "tok-1"));
  ASSERT_TRUE(services.config.addToken("ad-2", "tok-new"));
  ASSERT_TRUE(services.config.addToken("ad-3", "tok-3"));
  struct Case {
    const char* id;
    const char* token;  // the subscription's
    const char* body;
    const char* email;
    const char* stored;  // the id's token afterwards
  };
  // The rows share one store, so their order counts. The first leaves "tok-1" in place for "ad-1"
  // and the second removes it; swapped, the first would find nothing stored. Removal needs the
  // stored token to equal the subscription's: "tok-old" against "tok-new" removes nothing.
  const Case cases[] = {
      {"ad-1", "tok-1", "{\"emailAddress\":\"u@example.com\"}", "u@example.com", "tok-1"},
      {"ad-1", "tok-1", "{\"other\":1}", "", ""},
      // The page saved a new token for the id since this one was checked: the new one stays.
      {"ad-2", "tok-old", "not json", "", "tok-new"},
      {"ad-3", "tok-3", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.body);
    const auto user = subscription(c.id, c.token);
    // Compares pointers: the subscription handed in is the one returned, changed in place, even
    // when its address is missing.
    EXPECT_EQ(helper.checkUserInfo(user, c.body), user);
    EXPECT_EQ(user->getEmailAddress(), c.email);
    EXPECT_EQ(services.config.getToken(c.id), c.stored);
  }
  EXPECT_TRUE(lines.hasLineEndingWith("-ERROR] User email is invalid or incomplete. Removing token from config file."));
  EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] token is valid"));
  EXPECT_TRUE(lines.hasLineEndingWith("-INFO] a new token was saved for auto delivery id ad-2; it is kept"));
}

TEST_F(AutoDeliveryInitHelperTest, ConfigurationReadFillsThePortalSubscription) {
  const auto user = subscription("ad-1", "tok-1");
  user->setEmailAddress("u@example.com");
  helper.checkSubscription(user, "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"folder\":\"/in\",\"transferDirection\":\"UPLOAD\"}");
  EXPECT_TRUE(user->validate());
  EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] User subscription is complete"));
  // The same subscription is read again without a folder. It turns invalid, so "/in" from the
  // first read does not linger.
  helper.checkSubscription(user, "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"transferDirection\":\"UPLOAD\"}");
  EXPECT_FALSE(user->validate());
  EXPECT_TRUE(lines.hasLineEndingWith("-ERROR] User subscription is invalid or incomplete. Removing token from config file."));
}

TEST_F(AutoDeliveryInitHelperTest, RevocationEndsOnlyOnTheAnswersThatEndIt) {
  // The second value says whether a retry is left waiting. A 201 is retried like a failure, while
  // 401, 403 and 404 end the chain just as 200 does.
  const std::pair<std::int32_t, bool> cases[] = {{200, false}, {401, false}, {403, false}, {404, false},
                                                 {500, true},  {-1, true},   {201, true},  {400, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A fresh token for each row, "tok-status-1" to "tok-status-8", because a chain still open for
    // a token would swallow the next request for it.
    const std::string token = "tok-status-" + std::to_string(++n);
    services.portal.script(ScriptedPortal::INVALIDATE, c.first);
    helper.invalidateToken(subscription("ad-1", token));
    EXPECT_EQ(services.scheduler.pendingCount(), c.second ? 1u : 0u);
    if (!c.second) continue;
    // End the chain with an answer that ends it.
    services.portal.script(ScriptedPortal::INVALIDATE, 200);
    // Runs the waiting retry at once instead of after its delay; it takes the 200 scripted just
    // before.
    services.scheduler.runNext();
    EXPECT_EQ(services.scheduler.pendingCount(), 0u);
  }
  // Four rows leave a retry behind, and each must have asked for the configured delay.
  for (std::uint32_t delay : services.scheduler.delays()) EXPECT_EQ(delay, 45u) << "rest-call-timeout";
  EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] token is invalidated successfully"));
  EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] retrying to invalidate token for failed rest call"));
}

// One chain per token: a request while a revocation of the same token is pending starts nothing; the
// retries go on without limit, and once one ends the chain a new request starts a new one.
TEST_F(AutoDeliveryInitHelperTest, OneRevocationChainPerToken) {
  services.portal.setDefault(ScriptedPortal::INVALIDATE, 503);
  helper.invalidateToken(subscription("ad-1", "tok-chain"));
  // Neither the new helper object nor the other id starts a second call: pending revocations are
  // known across helpers and are told apart by token.
  AutoDeliveryInitHelper().invalidateToken(subscription("ad-other", "tok-chain"));  // another helper, same token
  EXPECT_EQ(services.portal.count(ScriptedPortal::INVALIDATE), 1u);
  EXPECT_EQ(services.scheduler.pendingCount(), 1u);

  helper.invalidateToken(subscription("ad-2", "tok-other"));  // another token has a chain of its own
  EXPECT_EQ(services.portal.count(ScriptedPortal::INVALIDATE), 2u);
  EXPECT_EQ(services.scheduler.pendingCount(), 2u);

  // Each run makes one call, gets 503 and schedules the next retry. Two first calls and five
  // retries make 7, and two retries are still waiting.
  for (int round = 0; round < 5; ++round) services.scheduler.runNext();
  EXPECT_EQ(services.portal.count(ScriptedPortal::INVALIDATE), 7u);
  EXPECT_EQ(services.scheduler.pendingCount(), 2u) << "retried without limit";
  helper.invalidateToken(subscription("ad-1", "tok-chain"));
  EXPECT_EQ(services.portal.count(ScriptedPortal::INVALIDATE), 7u);

  // Has to change before the loop below: with 503 each retry would schedule another and the loop
  // would not end.
  services.portal.setDefault(ScriptedPortal::INVALIDATE, 404);
  while (services.scheduler.runNext()) {
  }
  const std::size_t afterChains = services.portal.count(ScriptedPortal::INVALIDATE);
  // The chain for this token has ended, so the same request that did nothing above now makes one
  // more call.
  helper.invalidateToken(subscription("ad-1", "tok-chain"));
  EXPECT_EQ(services.portal.count(ScriptedPortal::INVALIDATE), afterChains + 1);
  for (const ScriptedPortal::Made& made : services.portal.calls()) EXPECT_NE(made.token, "");
}

// The real scheduler: once it is stopping it refuses the retry, which ends the chain.
TEST_F(AutoDeliveryInitHelperTest, AStoppingSchedulerEndsTheChain) {
  TaskScheduler real;
  real.start();
  // Stopped before the helper uses it, so the retry after the 500 is turned down.
  real.stop();
  ServiceContainer::registerInstance<TaskScheduler>(&real);
  services.portal.setDefault(ScriptedPortal::INVALIDATE, 500);
  helper.invalidateToken(subscription("ad-1", "tok-stopping"));
  EXPECT_TRUE(lines.hasLineContaining("Will not start task because app is trying to shut down"));
  // Reaches the portal again, which makes 2 calls. Had the refused retry left the token marked as
  // pending, the count would stay at 1.
  helper.invalidateToken(subscription("ad-1", "tok-stopping"));
  EXPECT_EQ(services.portal.count(ScriptedPortal::INVALIDATE), 2u);
  // The container was given the address of a local object, so the recording scheduler has to be
  // back before that object goes out of scope.
  ServiceContainer::registerInstance<TaskScheduler>(&services.scheduler);
}

}  // namespace
