// The start-up validation of stored subscriptions and the check after a driver's pass, on the scripted
// portal, the recording scheduler and a real configuration store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "autodelivery/AutoDeliveryInitLocal.h"
#include "logging/Logger.h"
#include "portal/PLUserSubscription.h"
#include "tests/autodelivery/WatchedFolderServices.h"
#include "tests/support/LineCapture.h"

namespace {

// Portal bodies for the two steps: kUser answers the token check, the other two the configuration
// read. kNoFolder lacks "folder" and is otherwise the same as kComplete.
const char kUser[] = "{\"emailAddress\":\"u@example.com\"}";
const char kComplete[] = "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"folder\":\"/in\",\"transferDirection\":\"UPLOAD\"}";
const char kNoFolder[] = "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"transferDirection\":\"UPLOAD\"}";

// One scripted portal reply. A status of -1 stands for a call that got no HTTP answer.
struct Answer {
  std::int32_t status;
  std::string body;
};

// A subscription as it is before any check, with id and token alone. The default token equals the
// one the fixture stores; passing another makes the stored one look renewed.
std::shared_ptr<PLUserSubscription> stored(const std::string& token = "tok-1") {
  auto user = std::make_shared<PLUserSubscription>();
  user->setAutoDeliveryId("ad-1");
  user->setToken(token);
  return user;
}

// validate() checks the token first, then reads the configuration, and ends in a published
// command, a removed token or a scheduled retry. The tests script the portal's answers for both
// steps and look at which of these happened.
class AutoDeliveryInitLocalTest : public ::testing::Test {
 protected:
  AutoDeliveryInitLocalTest() {
    debugLines();
    EXPECT_TRUE(services.config.addToken("ad-1", "tok-1"));
  }
  // After each configuration store's start, which sets every logger to the configured level.
  static void debugLines() { logger::get_logger("AutoDeliveryInitLocal")->set_level(logger::debug); }
  ~AutoDeliveryInitLocalTest() override { logger::get_logger("AutoDeliveryInitLocal")->set_level(logger::info); }

  // Answers wait in a list per kind of call and are used up one by one, so several answers of one
  // kind describe successive attempts.
  void script(const std::vector<Answer>& validate, const std::vector<Answer>& read) {
    for (const Answer& a : validate) services.portal.script(ScriptedPortal::VALIDATE, a.status, a.body);
    for (const Answer& a : read) services.portal.script(ScriptedPortal::READ, a.status, a.body);
  }

  LineCapture lines;
  WatchedFolderServices services;
  AutoDeliveryInitLocal local;
};

// What decides the removal of a token, row by row.
TEST_F(AutoDeliveryInitLocalTest, OutcomesOfTheChecks) {
  struct Case {
    const char* name;
    std::vector<Answer> validate;
    std::vector<Answer> read;
    bool tokenKept;
    // Counted apart from the removal, because a token can be dropped from the store without being
    // revoked at the portal.
    std::size_t revocations;
    std::vector<int> published;
    // The delays asked for, in seconds as configured; the retries themselves are not run in this
    // test.
    std::vector<std::uint32_t> retries;
  };
  // Three groups. A refusal (401, 403, 404) or a missing address removes the token without
  // revoking it. Any other status than 200, even 201 with a good body, keeps the token, publishes
  // nothing and asks for a retry after 30. A configuration that arrives but is incomplete or
  // unreadable removes the token and revokes it, since the portal had just accepted it.
  const Case cases[] = {
      {"complete", {{200, kUser}}, {{200, kComplete}}, true, 0, {SUBSCRIPTION_VALID}, {}},
      {"no e-mail address", {{200, "{\"other\":1}"}}, {}, false, 0, {SUBSCRIPTION_INVALID}, {}},
      {"token refused 401", {{401, ""}}, {}, false, 0, {SUBSCRIPTION_INVALID}, {}},
      {"token refused 403", {{403, ""}}, {}, false, 0, {SUBSCRIPTION_INVALID}, {}},
      {"token unknown 404", {{404, ""}}, {}, false, 0, {SUBSCRIPTION_INVALID}, {}},
      {"token check unanswered", {{-1, "connection refused"}}, {}, true, 0, {}, {30}},
      {"token check 201", {{201, kUser}}, {}, true, 0, {}, {30}},
      {"token check 500", {{500, ""}}, {}, true, 0, {}, {30}},
      {"configuration refused 401", {{200, kUser}}, {{401, ""}}, false, 0, {SUBSCRIPTION_INVALID}, {}},
      {"configuration missing 404", {{200, kUser}}, {{404, ""}}, false, 0, {SUBSCRIPTION_INVALID}, {}},
      {"configuration read 500", {{200, kUser}}, {{500, ""}}, true, 0, {}, {30}},
      {"configuration incomplete", {{200, kUser}}, {{200, kNoFolder}}, false, 1, {SUBSCRIPTION_INVALID}, {}},
      {"configuration not JSON", {{200, kUser}}, {{200, "<html>"}}, false, 1, {SUBSCRIPTION_INVALID}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedFolderServices row;
    // The row's configuration store has just started and set the levels again, so debug has to be
    // switched on once more.
    debugLines();
    ASSERT_TRUE(row.config.addToken("ad-1", "tok-1"));
    for (const Answer& a : c.validate) row.portal.script(ScriptedPortal::VALIDATE, a.status, a.body);
    for (const Answer& a : c.read) row.portal.script(ScriptedPortal::READ, a.status, a.body);
    row.portal.setDefault(ScriptedPortal::INVALIDATE, 200);
    // Drops the lines of the start and of earlier rows, so that the checks below see this row's
    // validation alone.
    lines.clear();
    AutoDeliveryInitLocal().validate(stored());
    EXPECT_EQ(row.config.getToken("ad-1"), c.tokenKept ? "tok-1" : "");
    EXPECT_EQ(row.portal.count(ScriptedPortal::INVALIDATE), c.revocations);
    EXPECT_EQ(row.publishedTypes(), c.published);
    EXPECT_EQ(row.scheduler.delays(), c.retries);
    // The answer that decided the row: the configuration read's where there was one, otherwise the
    // token check's. It needs at least one validate answer in each row.
    const Answer& last = c.read.empty() ? c.validate.back() : c.read.back();
    if (last.status == 401 || last.status == 403 || last.status == 404) {
      EXPECT_TRUE(lines.hasLineEndingWith(
          "-ERROR] Auto-Delivery user is either unauthorized or config not found. Removing token from config file. "
          "response code =" +
          std::to_string(last.status)));
    }
    if (!c.retries.empty()) {
      EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] retrying failed rest call"));
    }
  }
}

TEST_F(AutoDeliveryInitLocalTest, ValidSubscriptionCarriesEverything) {
  script({{200, kUser}}, {{200, kComplete}});
  local.validate(stored());
  const std::vector<UserCommandMessage> valid = services.commands(SUBSCRIPTION_VALID);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].getValue("token"), "tok-1");
  EXPECT_EQ(valid[0].getValue("emailAddress"), "u@example.com");
  EXPECT_EQ(valid[0].getValue("autoDeliveryId"), "ad-1");
  EXPECT_EQ(valid[0].getValue("folder"), "/in");
  // kComplete names no frequency, so this is the value a subscription has when the portal sends
  // none.
  EXPECT_EQ(valid[0].getValue("transferFrequency"), "300");
  EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] publish event: Subscription valid"));
}

// No answer: the whole check again, as often as it takes; a configuration read that fails: only it again.
TEST_F(AutoDeliveryInitLocalTest, RetriesRepeatTheStepThatFailed) {
  // Call by call: the first check and the first retry get -1, the second retry gets 200 and goes
  // on to a read that answers 500, and the third retry repeats the read alone. That makes 3 checks
  // and 2 reads.
  script({{-1, ""}, {-1, ""}, {200, kUser}}, {{500, ""}, {200, kComplete}});
  local.validate(stored());
  EXPECT_EQ(services.scheduler.pendingCount(), 1u);
  ASSERT_TRUE(services.scheduler.runNext());
  ASSERT_TRUE(services.scheduler.runNext());
  EXPECT_EQ(services.portal.count(ScriptedPortal::VALIDATE), 3u);
  EXPECT_EQ(services.portal.count(ScriptedPortal::READ), 1u);
  ASSERT_TRUE(services.scheduler.runNext());
  EXPECT_EQ(services.portal.count(ScriptedPortal::VALIDATE), 3u) << "the token check is not repeated";
  EXPECT_EQ(services.portal.count(ScriptedPortal::READ), 2u);
  EXPECT_EQ(services.scheduler.pendingCount(), 0u);
  EXPECT_EQ(services.publishedTypes(), std::vector<int>{SUBSCRIPTION_VALID});
  // The address was found before the read failed, so the retry must carry the same subscription on
  // rather than start with a blank one.
  EXPECT_EQ(services.commands(SUBSCRIPTION_VALID)[0].getValue("emailAddress"), "u@example.com");
}

// The page saved a new token for the id while the old one was being checked: the refusal of the old
// one leaves the new one and publishes nothing.
TEST_F(AutoDeliveryInitLocalTest, ARenewedTokenIsNotTakenForTheRefusedOne) {
  struct Case {
    const char* name;
    std::vector<Answer> validate;
    std::vector<Answer> read;
    std::size_t revocations;
  };
  // The same refusals that removed the token in OutcomesOfTheChecks, now with a different token
  // stored under the id.
  const Case cases[] = {
      {"token refused", {{401, ""}}, {}, 0},
      {"no e-mail address", {{200, "{}"}}, {}, 0},
      {"configuration missing", {{200, kUser}}, {{404, ""}}, 0},
      {"configuration incomplete", {{200, kUser}}, {{200, kNoFolder}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedFolderServices row;
    ASSERT_TRUE(row.config.addToken("ad-1", "tok-new"));
    for (const Answer& a : c.validate) row.portal.script(ScriptedPortal::VALIDATE, a.status, a.body);
    for (const Answer& a : c.read) row.portal.script(ScriptedPortal::READ, a.status, a.body);
    row.portal.setDefault(ScriptedPortal::INVALIDATE, 200);
    AutoDeliveryInitLocal().validate(stored("tok-old"));
    EXPECT_EQ(row.config.getToken("ad-1"), "tok-new");
    // The last row still revokes, but as the next check shows, it is the old token that goes to
    // the portal; the renewed one stays usable.
    EXPECT_EQ(row.portal.count(ScriptedPortal::INVALIDATE), c.revocations);
    for (const ScriptedPortal::Made& made : row.portal.calls()) EXPECT_EQ(made.token, "tok-old");
    EXPECT_TRUE(row.notifier.messages().empty());
  }
}

// After a driver's pass the id's own stored token decides.
TEST_F(AutoDeliveryInitLocalTest, CheckAfterADriversPass) {
  struct Case {
    const char* name;
    const char* storedToken;  // nullptr: none
    std::size_t reads;
    std::size_t revocations;
    std::vector<int> published;
  };
  // With the same token stored, the configuration is read again and the subscription published as
  // valid. With another one stored, the pass's token is revoked without a read or a command. With
  // none stored it is revoked as well, and the subscription is published as invalid.
  const Case cases[] = {
      {"the same token", "tok-1", 1, 0, {SUBSCRIPTION_VALID}},
      {"a new token saved since", "tok-new", 0, 1, {}},
      {"the subscription was ended", nullptr, 0, 1, {SUBSCRIPTION_INVALID}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedFolderServices row;
    debugLines();
    if (c.storedToken) {
      ASSERT_TRUE(row.config.addToken("ad-1", c.storedToken));
    }
    ASSERT_TRUE(row.config.addToken("ad-other", "tok-1"));  // the same value under another id does not count
    row.portal.setDefault(ScriptedPortal::READ, 200, kComplete);
    row.portal.setDefault(ScriptedPortal::INVALIDATE, 200);
    auto subscription = stored();
    // Set by hand because this path makes no token check, which is where the address otherwise
    // comes from.
    subscription->setEmailAddress("u@example.com");
    UserCommandMessage done = subscription->toUserCommandMessage(AUTO_DELIVERY_MONITOR_DONE);
    // The name of the sender, which the expected log line at the end repeats.
    done.setValue("requesterid", "driver-7");
    lines.clear();
    AutoDeliveryInitLocal().validateMonitorSubscription(done);
    EXPECT_EQ(row.portal.count(ScriptedPortal::VALIDATE), 0u);
    EXPECT_EQ(row.portal.count(ScriptedPortal::READ), c.reads);
    EXPECT_EQ(row.portal.count(ScriptedPortal::INVALIDATE), c.revocations);
    // In the second row this shows that the revoked token is the one from the command, not the
    // "tok-new" now stored.
    for (const ScriptedPortal::Made& made : row.portal.calls()) EXPECT_EQ(made.token, "tok-1");
    EXPECT_EQ(row.publishedTypes(), c.published);
    EXPECT_TRUE(lines.hasLineEndingWith("-DEBUG] validate Monitor Subscription: driver-7"));
  }
}

}  // namespace
