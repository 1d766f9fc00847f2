// The auto-delivery module: the stored-token pass, the subscription commands, the drivers' lives and
// the configuration state, with the real validator, page-request handler, state observer, menu adapter
// and transfer event delegator, the scripted portal, and drivers that record what the module asks of
// them.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "autodelivery/AutoDeliveryAdapter.h"
#include "autodelivery/AutoDeliveryTransferGenerator.h"
#include "http/ProxyService.h"
#include "messaging/SessionMessage.h"
#include "modules/base/ServiceContainer.h"
#include "portal/PLPortalSubscription.h"
#include "portal/PLUserSubscription.h"
#include "tests/autodelivery/WatchedFolderServices.h"
#include "tests/portal/FakeTransferEventHandler.h"
#include "tests/portal/RecordingNotifier.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

using MessagingService::SessionMessage;

namespace {

// Portal answers for the tests that go through the validator: kUser answers a token check, kUpload
// and kDownload a configuration read. The address in kUser is the one the configured list and the
// page's reply must show afterwards.
const char kUser[] = "{\"emailAddress\":\"u@example.com\"}";
const char kUpload[] = "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"folder\":\"/in\",\"transferDirection\":\"UPLOAD\"}";
const char kDownload[] =
    "{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"folder\":\"/out\",\"transferDirection\":\"DOWNLOAD\"}";

// A driver that only records what the module asks of it.
class RecordingDriver : public AutoDeliveryTransferGenerator {
 public:
  // The base gets default options, as this driver never creates a transfer. The name is what the
  // module logs when it adds the driver to its map.
  RecordingDriver(std::shared_ptr<PLUserSubscription> subscription, std::string name)
      : AutoDeliveryTransferGenerator(std::move(subscription), Options()), name_(std::move(name)) {}

  // Clears the mark that shutdownLater sets, besides counting. The tests tell a restarted driver
  // from a new one by this count: 2 for the same driver validated twice, 1 for a fresh one.
  void start() override {
    ++starts;
    setShutdownMarked(false);
  }
  // Only sets the mark. Removing the driver stays the module's task, so a test can see whether it
  // waits for a running transfer.
  void shutdownLater() override {
    ++laterShutdowns;
    setShutdownMarked(true);
  }
  // Leaves the mark alone, so the two kinds of shutdown can be told apart: an idle terminated
  // driver ends with one of each, a busy one with a later shutdown only.
  void shutdownImmediately() override { ++immediateShutdowns; }
  std::string getName() override { return name_; }
  std::string getAnalyticsLabel() override { return name_ + " label"; }
  void handleTransferCompleted(UserCommandMessage&) override {}
  void onCreateAndStartResult(std::shared_ptr<CommandResponse>) override {}
  std::shared_ptr<TransferEventHandler> makeEventHandler(std::shared_ptr<TransferRequest>) override { return nullptr; }

  // Atomic, so that a test may read a count whatever thread the module made the call on.
  std::atomic<int> starts{0};
  std::atomic<int> laterShutdowns{0};
  std::atomic<int> immediateShutdowns{0};

 protected:
  void onTransferLost(const std::string&) override {}

 private:
  const std::string name_;
};

class TestAdapter : public AutoDeliveryAdapter {
 public:
  // The drivers in the order they were made. Holding them here keeps their counters readable after
  // the module has dropped them, as when made[0] is checked for its shutdown while getDriver
  // already returns null.
  std::vector<std::shared_ptr<RecordingDriver>> made;

  // The static cast is sound because makeDriver below produces nothing but RecordingDriver. A null
  // from getDriver stays null, so callers can compare the result with nullptr.
  std::shared_ptr<RecordingDriver> driverOf(const std::string& id) {
    return std::static_pointer_cast<RecordingDriver>(getDriver(id));
  }

 protected:
  // Replaces the module's choice of driver. An empty direction gives null and is not recorded in
  // made; UPLOAD gives the upload name, and any other direction the download name.
  Driver makeDriver(const Subscription& subscription) override {
    const std::string direction = subscription->getPortalSubscription()->getTransferDirection();
    if (direction.empty()) return nullptr;
    auto driver = std::make_shared<RecordingDriver>(
        subscription, direction == PLPortalSubscription::UPLOAD ? "AutoDeliveryUpload" : "AutoDeliveryDownload");
    made.push_back(driver);
    return driver;
  }
};

std::shared_ptr<PLUserSubscription> complete(const std::string& id, const std::string& token,
                                             const std::string& direction = PLPortalSubscription::UPLOAD) {
  auto portal = std::make_shared<PLPortalSubscription>();
  portal->setPortalID("p");
  portal->setPortalUrl("acme");
  portal->setFolder("/watched/" + id);
  portal->setTransferDirection(direction);
  auto user = std::make_shared<PLUserSubscription>();
  user->setAutoDeliveryId(id);
  user->setToken(token);
  user->setEmailAddress(id + "@example.com");
  user->setPortalSubscription(portal);
  return user;
}

class AutoDeliveryAdapterTest : public ::testing::Test {
 protected:
  // Registers the services before any test can start the adapter. The trace level is needed
  // because many checks look for DEBUG lines.
  AutoDeliveryAdapterTest() {
    config.initialize();
    logger::get_logger("AutoDeliveryAdapter")->set_level(logger::trace);
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<ProxyService>(&proxies);
    ServiceContainer::registerInstance<AutoDeliveryAdapter>(&adapter);
  }
  // Stops the adapter while the services it uses still exist, unless the test has stopped it
  // already. The logger outlives the fixture, so its level is put back for the tests that follow.
  ~AutoDeliveryAdapterTest() override {
    if (started_) adapter.stop();
    ServiceContainer::unregister<AutoDeliveryAdapter>();
    ServiceContainer::unregister<ProxyService>();
    logger::get_logger("AutoDeliveryAdapter")->set_level(logger::info);
  }

  // start, the stored-token pass, and the user commands it brought.
  void start() {
    adapter.start();
    started_ = true;
    // The order matters: the pass publishes its results, and they are handled only in deliver.
    // Delivering before the pass has ended could miss the later ones.
    adapter.waitForStoredTokenPass();
    notifier.deliver();
  }
  void stop() {
    // Cleared first, so that the destructor does not stop the adapter a second time.
    started_ = false;
    adapter.stop();
  }
  // Publishes and handles a command on the test's own thread, so its effects can be checked on the
  // next line. Commands published during the handling are delivered too: a monitor done leads to a
  // validation, whose "Subscription valid" has been handled by the time this returns.
  void command(const UserCommandMessage& message) {
    notifier.publish(message);
    notifier.deliver();
  }
  void valid(const std::string& id, const std::string& token,
             const std::string& direction = PLPortalSubscription::UPLOAD) {
    // The token must be stored before the command, because a validation whose token is not the one
    // stored for its id makes no driver. A failing ASSERT here leaves only this helper; the test
    // goes on.
    ASSERT_TRUE(config.addToken(id, token));
    command(complete(id, token, direction)->toUserCommandMessage(SUBSCRIPTION_VALID));
  }
  // The page's "terminateautodelivery", as the request handler passes it on: the token removed first.
  void terminate(const std::string& id) {
    auto subscription = std::make_shared<PLUserSubscription>();
    subscription->setAutoDeliveryId(id);
    // Read before the removal. From then on the command is what carries the token, and the module
    // needs it to revoke the token at the portal.
    subscription->setToken(config.getToken(id));
    config.removeToken(id);
    command(subscription->toUserCommandMessage(AUTO_DELIVERY_TERMINATE));
  }
  // A handler registered with the delegator for this subscription id stands for a running
  // transfer. The key is built from the id, so transferEnded must be given the same id to take it
  // away again.
  void transferRunning(const std::string& id) {
    services.delegator.addHandler("transfer-of-" + id, std::make_shared<FakeAutoDeliveryHandler>(id));
  }
  void transferEnded(const std::string& id) { services.delegator.removeHandler("transfer-of-" + id); }
  // Asking for the state also writes its log line, so a test calls this before it looks for that
  // line.
  int state(std::vector<Json::Value>& configured) { return adapter.logConfigurationState(configured); }
  int state() {
    std::vector<Json::Value> configured;
    return state(configured);
  }
  std::size_t count(UserCommandType type) const { return notifier.count(type); }
  // Counts the requests that reached the portal, so a second revocation of the same token would
  // show as 2.
  std::size_t revocations() const { return services.portal.count(ScriptedPortal::INVALIDATE); }
  // Compares the end of a line only, which leaves the varying start of each line out of the
  // checks.
  bool logged(const std::string& ending) const { return lines.hasLineEndingWith(ending); }

  LineCapture lines;
  WatchedFolderServices services;
  AnalyticsSink sink;
  // Built from services and sink, so both have to be declared above it: members are constructed in
  // the order of declaration. The file starts as an empty object, which means no stored token.
  AnalyticsUrlConfig config{services.temp.write("adapter.json", "{}"), sink.url()};
  RecordingNotifier notifier;
  ProxyService proxies{std::make_shared<FixedProxyDetector>()};
  // Declared after everything it works with, so it is destroyed before the services, the notifier
  // and the configuration.
  TestAdapter adapter;

 private:
  // True only between the fixture's own start and stop. A test that calls adapter.start() directly
  // does not set it and has to stop the adapter itself.
  bool started_ = false;
};

TEST_F(AutoDeliveryAdapterTest, NoTokenStored) {
  start();
  EXPECT_TRUE(logged("-DEBUG] no auto delivery tokens were found (AutoDeliveryAdapter)"));
  EXPECT_TRUE(adapter.made.empty());
  // A marker entry: with NOT_CONFIGURED the caller's list must come back exactly as it was passed
  // in, not emptied.
  std::vector<Json::Value> configured{Json::Value("untouched")};
  EXPECT_EQ(state(configured), AutoDeliveryAdapter::NOT_CONFIGURED);
  EXPECT_EQ(configured, std::vector<Json::Value>{Json::Value("untouched")});
  EXPECT_TRUE(logged("-DEBUG] Auto delivery is NOT_CONFIGURED"));
}

// Follows two stored tokens through one success and one failed check. The failed one counts in the
// total but not as configured, giving 1 of 2, until its scheduled retry succeeds and the state
// becomes 2 of 2.
TEST_F(AutoDeliveryAdapterTest, StoredTokensOneRetriedUntilBothAreConfigured) {
  ASSERT_TRUE(config.addToken("ad-1", "tok-1"));
  ASSERT_TRUE(config.addToken("ad-2", "tok-2"));
  // The pass goes in id order: ad-1 is valid, ad-2's token check finds no portal.
  services.portal.script(ScriptedPortal::VALIDATE, 200, kUser);
  services.portal.script(ScriptedPortal::READ, 200, kUpload);
  // No answer at all, as opposed to a refusal such as 401: the token is kept and the check is
  // scheduled again. The answers of one kind are used up in order, so this second one falls to
  // ad-2.
  services.portal.script(ScriptedPortal::VALIDATE, -1);
  start();
  EXPECT_TRUE(logged("-DEBUG] found 2 auto delivery tokens"));
  EXPECT_EQ(state(), AutoDeliveryAdapter::CONFIGURING);
  EXPECT_TRUE(logged("-DEBUG] Auto delivery is CONFIGURING (1 of 2 user subscriptions configured)"));
  ASSERT_EQ(adapter.made.size(), 1u);
  EXPECT_EQ(adapter.made[0]->starts, 1);
  EXPECT_EQ(count(AUTO_DELIVERY_CONFIGURED), 1u);

  // The answers for the retry have to be in place before its task is run. A different address and
  // direction show that the second entry comes from this answer and not from the first.
  services.portal.script(ScriptedPortal::VALIDATE, 200, "{\"emailAddress\":\"v@example.com\"}");
  services.portal.script(ScriptedPortal::READ, 200, kDownload);
  const std::vector<RecordingTaskScheduler::Task> retries = services.scheduler.tasks();
  ASSERT_EQ(retries.size(), 1u);
  // The recording scheduler runs nothing by itself, so the test decides when the retry happens.
  // Its outcome is again only published, hence the deliver after it.
  retries[0].run();
  notifier.deliver();
  std::vector<Json::Value> configured;
  EXPECT_EQ(state(configured), AutoDeliveryAdapter::CONFIGURED);
  EXPECT_TRUE(logged("-DEBUG] Auto delivery is CONFIGURED (2 of 2 user subscriptions configured)"));
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0]["autoDeliveryId"], "ad-1");
  EXPECT_EQ(configured[0]["emailAddress"], "u@example.com");
  EXPECT_EQ(configured[1]["autoDeliveryId"], "ad-2");
  EXPECT_EQ(configured[1]["emailAddress"], "v@example.com");
  // Just the id and the address; the token must not be among what is listed.
  EXPECT_EQ(configured[0].size(), 2u);
  ASSERT_EQ(adapter.made.size(), 2u);
  EXPECT_EQ(adapter.made[1]->getName(), "AutoDeliveryDownload");
  EXPECT_TRUE(logged("-DEBUG] Adding AutoDeliveryDownload to map, id: " + adapter.made[1]->getId()));
  // Each new driver reported itself enabled.
  ASSERT_TRUE(sink.waitForEvents(2));
  for (const Json::Value& event : sink.events()) EXPECT_EQ(event["ea"], "auto-delivery-enabled");
}

TEST_F(AutoDeliveryAdapterTest, TokensWithoutSubscriptionsAreConfigured) {
  start();
  // Goes straight into the configuration with no command, so the module holds no subscription for
  // it. The state then rests on two sources: a stored token rules out NOT_CONFIGURED, and 0
  // configured of 0 subscriptions leaves nothing outstanding.
  ASSERT_TRUE(config.addToken("ad-1", "tok-1"));  // saved by the page, not initialised yet
  // The counterpart of the marker in NoTokenStored: with CONFIGURED the list is replaced, so this
  // entry must be gone even though there is nothing to put in its place.
  std::vector<Json::Value> configured{Json::Value("replaced")};
  EXPECT_EQ(state(configured), AutoDeliveryAdapter::CONFIGURED);
  EXPECT_TRUE(logged("-DEBUG] Auto delivery is CONFIGURED (0 of 0 user subscriptions configured)"));
  EXPECT_TRUE(configured.empty());
}

// The same id, token and folder validated twice: the driver is kept and started again, while the
// subscription object in the map is a new one. "Configured" goes out for each validation, not only
// for the first.
TEST_F(AutoDeliveryAdapterTest, RevalidatedSubscriptionRestartsItsDriver) {
  start();
  valid("ad-1", "tok-1");
  const AutoDeliveryAdapter::Subscription first = adapter.getSubscription("ad-1");
  valid("ad-1", "tok-1");
  ASSERT_EQ(adapter.made.size(), 1u);
  EXPECT_EQ(adapter.made[0]->starts, 2);
  EXPECT_NE(adapter.getSubscription("ad-1"), first) << "the map entry is replaced";
  EXPECT_EQ(adapter.made[0]->getSubscription()->getAutoDeliveryId(), "ad-1");
  EXPECT_EQ(count(AUTO_DELIVERY_CONFIGURED), 2u);
  const std::vector<UserCommandMessage> configured = notifier.published(AUTO_DELIVERY_CONFIGURED);
  // The command carries the data of the subscription itself; the folder is the one that complete
  // derived from the id.
  EXPECT_EQ(configured[1].getValue("folder"), "/watched/ad-1");
  EXPECT_EQ(configured[1].getValue("token"), "tok-1");
}

// After stop: a late "Subscription valid" is only logged; "Subscription invalid" and "Auto Delivery
// terminate" are still handled.
TEST_F(AutoDeliveryAdapterTest, CommandsAfterStop) {
  start();
  valid("ad-1", "tok-1");
  // Stored so that the late validation below has a matching token. It can then be turned down only
  // because the adapter was stopped.
  ASSERT_TRUE(config.addToken("ad-2", "tok-2"));
  stop();
  // made still holds the driver that stop has shut down and removed from the map.
  EXPECT_EQ(adapter.made[0]->immediateShutdowns, 1);
  EXPECT_EQ(adapter.getDriver("ad-1"), nullptr);
  EXPECT_NE(adapter.getSubscription("ad-1"), nullptr) << "stop keeps the subscriptions";
  for (const char* context :
       {"autodeliveryfolderselect", "getautodeliveryinfo", "savetoken", "initautodelivery", "terminateautodelivery"})
    EXPECT_FALSE(services.provider.subscribed(context)) << context;

  const std::size_t configured = count(AUTO_DELIVERY_CONFIGURED);
  // The handlers are called directly, so the outcome does not depend on whether the stopped module
  // still gets commands from the notifier.
  adapter.handleSubscriptionValid(complete("ad-2", "tok-2")->toUserCommandMessage(SUBSCRIPTION_VALID));
  notifier.deliver();
  EXPECT_TRUE(logged("-INFO] Skip adding Auto Delivery TransferGenerator because app is shutting down"));
  EXPECT_EQ(adapter.made.size(), 1u);
  EXPECT_EQ(adapter.getSubscription("ad-2"), nullptr);
  EXPECT_EQ(count(AUTO_DELIVERY_CONFIGURED), configured);

  adapter.handleSubscriptionInvalid(complete("ad-1", "tok-1")->toUserCommandMessage(SUBSCRIPTION_INVALID));
  EXPECT_EQ(config.getToken("ad-1"), "");
  EXPECT_EQ(adapter.getSubscription("ad-1"), nullptr);
  EXPECT_EQ(count(AUTO_DELIVERY_NOT_CONFIGURED), 1u);

  adapter.handleMonitorDone(complete("ad-2", "tok-2")->toUserCommandMessage(AUTO_DELIVERY_MONITOR_DONE));
  EXPECT_TRUE(logged("-INFO] Skip validating Auto Delivery subscription because app is shutting down"));
  // The total over the whole test. The helper valid does not go through the portal, so a single
  // call here would mean that the monitor done was validated after all.
  EXPECT_EQ(services.portal.calls().size(), 0u);
}

// Two deliveries side by side, one refused. The refusal must take the token, subscription and
// driver of ad-1 and leave all of ad-2 as it was.
TEST_F(AutoDeliveryAdapterTest, InvalidSubscriptionEndsItsDelivery) {
  start();
  valid("ad-1", "tok-1");
  valid("ad-2", "tok-2", PLPortalSubscription::DOWNLOAD);
  command(complete("ad-1", "tok-1")->toUserCommandMessage(SUBSCRIPTION_INVALID));
  EXPECT_EQ(config.getToken("ad-1"), "");
  EXPECT_EQ(adapter.getSubscription("ad-1"), nullptr);
  EXPECT_EQ(adapter.getDriver("ad-1"), nullptr);
  EXPECT_EQ(adapter.made[0]->immediateShutdowns, 1);
  const std::vector<UserCommandMessage> ended = notifier.published(AUTO_DELIVERY_NOT_CONFIGURED);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].getValue("autoDeliveryId"), "ad-1");
  EXPECT_EQ(config.getToken("ad-2"), "tok-2");
  EXPECT_NE(adapter.getDriver("ad-2"), nullptr);
  EXPECT_EQ(adapter.made[1]->immediateShutdowns, 0);
}

// The page ends a subscription (its token already removed): the driver is marked, 38 goes out, the
// subscription is erased; an idle one is also shut down and its token revoked at once.
TEST_F(AutoDeliveryAdapterTest, TerminatedSubscriptions) {
  start();
  // A default rather than a script, so each revocation is answered however many there are; the
  // count then tells whether there was one too many.
  services.portal.setDefault(ScriptedPortal::INVALIDATE, 200);

  valid("busy", "tok-busy");
  // Must come before terminate, because whether a transfer is running decides if the driver is
  // shut down at once or only marked.
  transferRunning("busy");
  terminate("busy");
  const auto busy = adapter.driverOf("busy");
  ASSERT_NE(busy, nullptr) << "kept until its transfer ends";
  EXPECT_EQ(busy->laterShutdowns, 1);
  EXPECT_EQ(busy->immediateShutdowns, 0);
  EXPECT_FALSE(busy->isActive());
  EXPECT_EQ(adapter.getSubscription("busy"), nullptr);
  EXPECT_EQ(revocations(), 0u) << "its monitor done revokes it";

  valid("idle", "tok-idle");
  // Fetched before the termination, since the map no longer has the driver afterwards.
  const auto idle = adapter.driverOf("idle");
  terminate("idle");
  EXPECT_EQ(idle->laterShutdowns, 1);
  EXPECT_EQ(idle->immediateShutdowns, 1);
  EXPECT_EQ(adapter.getDriver("idle"), nullptr);
  EXPECT_EQ(adapter.getSubscription("idle"), nullptr);
  ASSERT_EQ(revocations(), 1u);
  // The most recent call to the portal carries the token of the idle subscription, which by now is
  // no longer in the configuration.
  EXPECT_EQ(services.portal.calls().back().token, "tok-idle");
  // A monitor done already on its way finds nothing to validate: no second revocation.
  command(complete("idle", "tok-idle")->toUserCommandMessage(AUTO_DELIVERY_MONITOR_DONE));
  EXPECT_EQ(revocations(), 1u);

  // An id never seen before: the token read for it is empty, so nothing is revoked, yet the page
  // is still told that this delivery has ended, as the list below shows.
  terminate("unknown");
  EXPECT_EQ(adapter.getSubscription("unknown"), nullptr);
  EXPECT_EQ(revocations(), 1u) << "no token to revoke";

  std::vector<std::string> ended;
  for (const UserCommandMessage& m : notifier.published(AUTO_DELIVERY_NOT_CONFIGURED))
    ended.push_back(m.getValue("autoDeliveryId"));
  // One notice for each termination, in order. The late monitor done for "idle" has added none.
  EXPECT_EQ(ended, (std::vector<std::string>{"busy", "idle", "unknown"}));
  EXPECT_EQ(adapter.made.size(), 2u);
}

// A "Subscription valid" always leaves a running driver made for that subscription.
TEST_F(AutoDeliveryAdapterTest, RevalidatedSubscriptionGetsAFreshDriverWhenItsOwnIsStale) {
  start();
  services.portal.setDefault(ScriptedPortal::INVALIDATE, 200);
  struct Case {
    const char* name;
    bool terminated;       // the page ended it before
    bool running;          // a transfer of the old driver runs
    const char* newToken;  // the token of the new validation
  };
  const Case cases[] = {
      {"terminated while idle, enabled again", true, false, "tok"},
      {"terminated during a transfer, enabled again", true, true, "tok"},
      {"token saved anew", false, false, "tok-new"},
      {"token saved anew during a transfer", false, true, "tok-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes the id unique, so no case meets the driver or subscription of the one
    // before, although all share one adapter.
    const std::string id = std::string("ad-") + c.name;
    valid(id, "tok");
    const auto old = adapter.driverOf(id);
    // The transfer is registered before the termination or the new token, as both look at whether
    // the old driver is busy.
    if (c.running) transferRunning(id);
    if (c.terminated) terminate(id);
    // The notices add up over the cases, so each one is compared with the count just before its
    // new validation.
    const std::size_t configured = count(AUTO_DELIVERY_CONFIGURED);

    valid(id, c.newToken);
    const auto fresh = adapter.driverOf(id);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->starts, 1);
    EXPECT_TRUE(fresh->isActive());
    EXPECT_EQ(fresh->getSubscription()->getToken(), c.newToken);
    EXPECT_EQ(count(AUTO_DELIVERY_CONFIGURED), configured + 1);
    // Whoever marks it, the termination or the replacement by a new token, the other must not mark
    // it again. In the terminated cases the mark dates from terminate, in the others from the new
    // validation.
    EXPECT_EQ(old->laterShutdowns, 1) << "marked once";
    // An idle old driver is shut down at once and forgotten. One with a transfer is kept aside as
    // retired, outside the map where the fresh driver has taken its place, so the transfer can
    // finish.
    EXPECT_EQ(old->immediateShutdowns, c.running ? 0 : 1);
    EXPECT_EQ(adapter.retiredDriverCount(), c.running ? 1u : 0u);

    if (c.running) {
      // The old transfer ends and its driver's monitor done comes: the old driver goes.
      transferEnded(id);
      command(complete(id, "tok")->toUserCommandMessage(AUTO_DELIVERY_MONITOR_DONE));
      EXPECT_EQ(old->immediateShutdowns, 1);
      EXPECT_EQ(adapter.retiredDriverCount(), 0u);
      // The monitor done has the same id as the fresh driver, which must nevertheless stay.
      EXPECT_EQ(fresh->immediateShutdowns, 0);
    }
  }
}

// A refusal of a token that the page has replaced since keeps the new token and what carries it.
TEST_F(AutoDeliveryAdapterTest, StaleRefusalKeepsARenewedToken) {
  start();
  valid("ad-1", "tok-old");
  const auto old = adapter.driverOf("ad-1");
  // Only the configuration changes here. The driver and the subscription in the map still belong
  // to tok-old until the new token is validated.
  ASSERT_TRUE(config.addToken("ad-1", "tok-new"));  // "savetoken" again

  command(complete("ad-1", "tok-old")->toUserCommandMessage(SUBSCRIPTION_INVALID));
  EXPECT_EQ(config.getToken("ad-1"), "tok-new");
  EXPECT_EQ(old->immediateShutdowns, 1) << "the driver of the refused token goes";
  EXPECT_EQ(adapter.getSubscription("ad-1"), nullptr);
  // The page is told that the old delivery has ended, even though the id still has a token.
  EXPECT_EQ(count(AUTO_DELIVERY_NOT_CONFIGURED), 1u);
  EXPECT_TRUE(logged("-INFO] a new token was saved for auto delivery id ad-1; it is kept"));

  valid("ad-1", "tok-new");
  const auto fresh = adapter.driverOf("ad-1");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->starts, 1);
  // A refusal of the old token coming late changes nothing of the new delivery.
  command(complete("ad-1", "tok-old")->toUserCommandMessage(SUBSCRIPTION_INVALID));
  EXPECT_EQ(config.getToken("ad-1"), "tok-new");
  EXPECT_EQ(adapter.getDriver("ad-1"), fresh);
  EXPECT_EQ(fresh->immediateShutdowns, 0);
  EXPECT_NE(adapter.getSubscription("ad-1"), nullptr);
  // Still the one notice from the first refusal. Once the subscription in the map carries tok-new,
  // a refusal of tok-old has nothing left to end.
  EXPECT_EQ(count(AUTO_DELIVERY_NOT_CONFIGURED), 1u);
}

// "Subscription valid" that must not be delivered: its token is no longer the id's, or it has no
// direction (no driver can be made).
TEST_F(AutoDeliveryAdapterTest, ValidationsThatDeliverNothing) {
  start();
  struct Case {
    const char* name;
    const char* storedToken;  // empty: none stored
    std::string direction;
  };
  const Case cases[] = {
      {"token removed by the page meanwhile", "", PLPortalSubscription::UPLOAD},
      {"another token saved meanwhile", "tok-other", PLPortalSubscription::UPLOAD},
      {"no direction", "tok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate id for each case, so a token stored for one cannot satisfy the next.
    const std::string id = std::string("ad-") + c.name;
    if (*c.storedToken != '\0') {
      ASSERT_TRUE(config.addToken(id, c.storedToken));
    }
    // Sent without the helper valid, which would store the matching token first. The command says
    // "tok" each time: the first two cases fail on the stored token, while the third matches it
    // and fails only because makeDriver returns null.
    command(complete(id, "tok", c.direction)->toUserCommandMessage(SUBSCRIPTION_VALID));
    EXPECT_EQ(adapter.getDriver(id), nullptr);
  }
  EXPECT_TRUE(adapter.made.empty());
  EXPECT_EQ(count(AUTO_DELIVERY_CONFIGURED), 0u);
}

// After a driver's pass the subscription is validated again; the configuration read decides whether
// the same driver goes on.
TEST_F(AutoDeliveryAdapterTest, MonitorDoneValidatesTheSubscriptionAgain) {
  start();
  struct Case {
    const char* name;
    const char* folder;  // what the portal's configuration says now
    bool sameDriver;
  };
  const Case cases[] = {
      {"unchanged", "/watched/ad-unchanged", true},
      {"folder moved on the portal", "/elsewhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("ad-") + c.name;
    // The folder derived from the id is what the portal's answer is compared with: "ad-unchanged"
    // gives /watched/ad-unchanged, equal to the scripted one, so only the second case sees a
    // change.
    valid(id, "tok");
    const auto first = adapter.driverOf(id);
    services.portal.script(ScriptedPortal::READ, 200,
                           std::string("{\"portalID\":\"p\",\"portalUrl\":\"acme\",\"transferDirection\":\"UPLOAD\","
                                       "\"folder\":\"") + c.folder + "\"}");
    // Counted before the command, so the checks measure one round of validation alone and not the
    // earlier cases.
    const std::size_t reads = services.portal.count(ScriptedPortal::READ);
    const std::size_t configured = count(AUTO_DELIVERY_CONFIGURED);
    command(complete(id, "tok")->toUserCommandMessage(AUTO_DELIVERY_MONITOR_DONE));
    EXPECT_EQ(services.portal.count(ScriptedPortal::READ), reads + 1);
    EXPECT_EQ(count(AUTO_DELIVERY_CONFIGURED), configured + 1);
    const auto now = adapter.driverOf(id);
    EXPECT_EQ(now == first, c.sameDriver);
    EXPECT_EQ(now->getSubscription()->getPortalSubscription()->getFolder(), c.folder);
    // The kept driver was started by valid and again now, which makes 2. A replacement has been
    // started once, and the first driver is shut down at once because it has no transfer running.
    EXPECT_EQ(now->starts, c.sameDriver ? 2 : 1);
    EXPECT_EQ(first->immediateShutdowns, c.sameDriver ? 0 : 1);
  }
}

// start does not wait for the portal; the page's query waits until the state settles.
TEST_F(AutoDeliveryAdapterTest, ColdStartAnswersAQueryOnceSettled) {
  ASSERT_TRUE(config.addToken("ad-1", "tok-1"));
  services.portal.script(ScriptedPortal::VALIDATE, 200, kUser);
  services.portal.script(ScriptedPortal::READ, 200, kUpload);
  // Keeps the portal from answering until release. That start returns all the same shows that it
  // does not wait; the fixture's own start cannot be used here, as it would wait for the held
  // pass.
  services.portal.hold();
  adapter.start();
  ASSERT_TRUE(pollUntil([&] { return services.portal.calls().size() == 1; }));

  SessionMessage query;
  query.type = "request";
  query.context = "getautodeliveryinfo";
  query.messageid = "q-1";
  query.session = "s-1";
  ASSERT_TRUE(services.provider.deliver(query));
  // The token check is still held, so the state is not settled and the query must stay unanswered.
  EXPECT_EQ(state(), AutoDeliveryAdapter::CONFIGURING);
  EXPECT_TRUE(services.provider.published().empty());

  services.portal.release();
  adapter.waitForStoredTokenPass();
  EXPECT_TRUE(services.provider.published().empty()) << "the subscription's 29 is not handled yet";
  notifier.deliver();
  // Polled for, because the reply need not be there at the moment deliver returns.
  ASSERT_TRUE(pollUntil([&] { return services.provider.published().size() == 1; }));
  const SessionMessage reply = services.provider.published()[0];
  EXPECT_EQ(reply.messageid, "q-1");
  EXPECT_NE(reply.content.find("\"autoDeliveryIds\":[{\"autoDeliveryId\":\"ad-1\",\"emailAddress\":\"u@example.com\"}]"
                               ",\"configured\":\"true\""),
            std::string::npos)
      << reply.content;
  // Needed here: the adapter was started directly, so the destructor would not stop it.
  stop();
}

// The pass stores a subscription before its validation, so that a refusal handled before validate
// returns finds it and erases it.
TEST_F(AutoDeliveryAdapterTest, RefusalDuringThePassLeavesNoSubscription) {
  ASSERT_TRUE(config.addToken("ad-1", "tok-1"));
  services.portal.script(ScriptedPortal::VALIDATE, 401);
  services.portal.hold();
  adapter.start();
  // One call has arrived and is being held, so the pass is inside the validation of ad-1. The next
  // check depends on this moment: the subscription is there before the portal has answered.
  ASSERT_TRUE(pollUntil([&] { return services.portal.calls().size() == 1; }));
  EXPECT_NE(adapter.getSubscription("ad-1"), nullptr);
  services.portal.release();
  adapter.waitForStoredTokenPass();
  // The refusal is only published by the pass; the token and the subscription go when it is
  // handled here.
  notifier.deliver();
  EXPECT_EQ(adapter.getSubscription("ad-1"), nullptr);
  EXPECT_EQ(config.getToken("ad-1"), "");
  EXPECT_EQ(state(), AutoDeliveryAdapter::NOT_CONFIGURED);
  EXPECT_EQ(count(AUTO_DELIVERY_NOT_CONFIGURED), 1u);
  stop();
}

// stop during the pass: the validation under way ends, no further token is validated.
TEST_F(AutoDeliveryAdapterTest, StopEndsThePassAfterTheValidationUnderWay) {
  ASSERT_TRUE(config.addToken("ad-1", "tok-1"));
  ASSERT_TRUE(config.addToken("ad-2", "tok-2"));
  // Without scripted answers: what counts is only how many checks reach the portal, not how they
  // end.
  services.portal.hold();
  adapter.start();
  ASSERT_TRUE(pollUntil([&] { return services.portal.calls().size() == 1; }));
  // Runs on a second thread, because stop may have to wait for the validation that the portal is
  // holding. Called directly, it could keep the test from ever reaching release.
  std::future<void> stopped = std::async(std::launch::async, [&] { adapter.stop(); });
  // The vanished page subscription is the sign that stop is under way. Releasing the portal
  // earlier would let the pass go on to ad-2 before it could learn of the stop.
  ASSERT_TRUE(pollUntil([&] { return !services.provider.subscribed("autodeliveryfolderselect"); }));
  services.portal.release();
  stopped.get();
  EXPECT_EQ(services.portal.calls().size(), 1u);
  // Ids are taken in order, so the single validation is that of ad-1; ad-2 was never asked about.
  EXPECT_EQ(services.portal.calls()[0].autoDeliveryId, "ad-1");
}

// The page's folder choice reaches the user interface as the request's six fields, byte for byte.
TEST_F(AutoDeliveryAdapterTest, FolderSelectGoesToTheUserInterface) {
  start();
  // The second text holds what a JSON round trip could damage: a byte that is not valid UTF-8 by
  // itself, quotes, a backslash and a line break. The originator below adds another such byte.
  const char* const contents[] = {"{\"direction\":\"UPLOAD\"}", "caf\xe9 \"quoted\" \\ line\nend"};
  std::size_t asked = 0;
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    SessionMessage request;
    request.type = "request";
    request.context = "autodeliveryfolderselect";
    request.messageid = "m-7";
    request.originator = "page\xff";
    request.session = "s-7";
    request.content = content;
    ASSERT_TRUE(services.provider.deliver(request));
    const std::vector<UserCommandMessage> commands = notifier.published(AUTO_DELIVERY_FOLDER_SELECT);
    // The published commands add up over the loop, so the expected number is 1 for the first text
    // and 2 for the second.
    ASSERT_EQ(commands.size(), ++asked);
    const std::string payload = commands.back().getPayload();
    EXPECT_EQ(payload.back(), '\n');
    // Fixes the layout of the payload as well: indented by three spaces, with a space on both
    // sides of the colon and a line break at the end.
    EXPECT_NE(payload.find("\n   \"content\" : "), std::string::npos) << payload;
    // Read back through the message's own constructor from a command, so writing and reading are
    // tested as a pair.
    const SessionMessage back(commands.back());
    EXPECT_EQ(back.context, request.context);
    EXPECT_EQ(back.content, request.content);
    EXPECT_EQ(back.messageid, request.messageid);
    EXPECT_EQ(back.originator, request.originator);
    EXPECT_EQ(back.session, request.session);
    EXPECT_EQ(back.type, request.type);
  }
  EXPECT_TRUE(logged("-DEBUG] publish event: Auto Delivery folder select"));
  EXPECT_TRUE(services.provider.published().empty()) << "the user interface answers the page";
}

}  // namespace
