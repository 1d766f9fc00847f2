// Watched-folder delivery in one process: the auto-delivery module with its real drivers, folder
// pipeline, validator, page-request handler, event notifier, task scheduler (100 ms seconds) and
// transfer event delegator; the portal's REST service is the HTTPS stand-in, the transfer client a
// scripted command channel, the web page the fake messaging provider.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "autodelivery/AutoDeliveryAdapter.h"
#include "common/AppPathConfigurator.h"
#include "config/JsonValueHelper.h"
#include "messaging/SessionMessage.h"
#include "modules/AppTransferEvent.h"
#include "modules/Command.h"
#include "modules/EventNotifier.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"
#include "portal/PLRestClient.h"
#include "portal/TransferEventDelegator.h"
#include "tests/messaging/FakeSessionMessaging.h"
#include "tests/portal/ScriptedCmdChannel.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PortalClient.h"
#include "tests/support/TempFolder.h"

using MessagingService::SessionMessage;

namespace {

namespace fs = std::filesystem;

const char kToken[] = "tok-flow-secret";
// Session and configuration requests go to the "api" host. Package and transfer requests go to the
// portal's own host, whose first label matches the portalUrl "acme" in the scripted configuration.
const char kSessionHost[] = "api.portal.test";
const char kHost[] = "acme.portal.test";
const std::string kPortal = "/REST/v4.0/portal/acme";
const std::string kConfigPath = "/REST/v4.0/app/config/ad-1";
const std::string kRevokePath = "/REST/v4.0/auth/session";

// Keeps the user commands of some types as the notifier delivers them.
class CommandLog {
 public:
  // The handlers capture this, so the log must outlive its subscriptions; the fixture calls stop()
  // before the log is destroyed.
  void follow(IEventNotifier& notifier, std::vector<UserCommandType> types) {
    for (UserCommandType type : types)
      ids_.push_back(notifier.subscribe(type, [this](UserCommandMessage& m) {
        // The lock is needed because commands may arrive on a thread other than the one that
        // counts them.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(m);
      }));
  }
  void stop(IEventNotifier& notifier) {
    for (const SubscriptionId& id : ids_) notifier.unsubscribe(id);
    ids_.clear();
  }
  // The count runs from the start of the test and is not reset, so the tests wait for totals: 2
  // means the first command and one more.
  std::size_t count(UserCommandType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const UserCommandMessage& m : seen_) n += m.getUserCommandType() == type;
    return n;
  }

 private:
  // Mutable so that the const count() can lock it.
  mutable std::mutex mutex_;
  std::vector<UserCommandMessage> seen_;
  std::vector<SubscriptionId> ids_;
};

// The fixture builds the whole module from its members, registers them, and scripts a portal that
// accepts one upload subscription, "ad-1". The adapter is not started here, so that a test can
// store a token first.
class AutoDeliveryFlowTest : public ::testing::Test {
 protected:
  AutoDeliveryFlowTest() : watched(folders.path() + "/watched") {
    fs::create_directories(watched);
    settings.initialize();  // after the client named the key file
    for (const char* name : {"AutoDeliveryAdapter", "AutoDeliveryUpload", "AutoDeliveryInitLocal"})
      logger::get_logger(name)->set_level(logger::trace);
    // The container gets plain addresses of fixture members. The registrations therefore come
    // before anything is started, and the destructor takes them back before the members go.
    ServiceContainer::registerInstance<IPLRestClient>(&rest);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<TaskScheduler>(&scheduler);
    ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    ServiceContainer::registerInstance<ISessionMessaging>(&page);
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
    ServiceContainer::registerInstance<AutoDeliveryAdapter>(&adapter);
    scheduler.start();
    delegator.start();
    // Creating and starting a transfer are accepted by default, so a test needs to script the
    // channel only if it wants another answer.
    channel.setDefault(CommandNames::CREATE_TRANSFER, ScriptedCmdChannel::Answer::Ok);
    channel.setDefault(CommandNames::START_TRANSFER, ScriptedCmdChannel::Answer::Ok);
    channel.startDelivery();
    // Followed before the adapter starts, so that its first command is counted too.
    commands.follow(notifier, {AUTO_DELIVERY_MONITOR_DONE, AUTO_DELIVERY_CONFIGURED, AUTO_DELIVERY_NOT_CONFIGURED});

    portal().script(kSessionHost, "GET", "/REST/v4.0/session/refresh", {200, R"({"emailAddress":"u@example.test"})"});
    // The folder in this answer is the real watched folder of the test. This is how the driver
    // learns where to look for files.
    portal().script(kSessionHost, "GET", kConfigPath,
                    {200, R"({"portalID":"P-77","portalUrl":"acme","folder":")" + watched +
                              R"(","portalFolder":"/Shared/In","memberFolderPath":"/members/u1",)"
                              R"("transferDirection":"UPLOAD"})"});
    portal().script(kSessionHost, "DELETE", kRevokePath, {200, "{}"});
    // The remote_host given here must turn up again in the transfer request; the first test checks
    // that it is passed on.
    portal().script(kHost, "POST", kPortal + "/package",
                    {200, R"({"result":"SUCCESS","packageId":"pkg-1","transferConfig":)"
                          R"({"com.tessarin.interactivetransfer.engine.remote_host":"ts.example.test"}})"});
    // The id pl-9 comes back as "plId" in the document sent to the transfer client.
    portal().script(kHost, "POST", kPortal + "/package/pkg-1/transfer?downloadId=&skipQueueCheck=false",
                    {200, R"({"result":"SUCCESS","transferId":"pl-9"})"});
  }
  // Teardown runs from the users to what they use: first the adapter, then the delivery of
  // commands and events, the scheduler last, and the registrations after all of them have stopped.
  ~AutoDeliveryFlowTest() override {
    // A test that fails before start() must not stop an adapter that was never started.
    if (started_) adapter.stop();
    commands.stop(notifier);
    channel.stopDelivery();
    delegator.stop();
    scheduler.stop();
    // Each unregister function is a separate template instance with the same signature, so their
    // addresses can be listed and called in a loop.
    for (auto* unregister : {&ServiceContainer::unregister<IPLRestClient>, &ServiceContainer::unregister<IEventNotifier>,
                             &ServiceContainer::unregister<TaskScheduler>,
                             &ServiceContainer::unregister<ITransferEventDelegator>,
                             &ServiceContainer::unregister<IRemoteCmdChannel>,
                             &ServiceContainer::unregister<ISessionMessaging>,
                             &ServiceContainer::unregister<AppPathConfigurator>,
                             &ServiceContainer::unregister<AutoDeliveryAdapter>})
      unregister();
  }

  PortalStandIn& portal() { return client.portal; }
  void start() {
    adapter.start();
    started_ = true;
  }
  // The stream is a temporary and closes at the end of the statement, so the file is complete when
  // drop() returns.
  void drop(const std::string& name) { std::ofstream(watched + "/" + name, std::ios::binary) << "file content"; }
  // Returns the requests of one command in the order the channel recorded them, so index 0 is the
  // first one sent.
  std::vector<std::shared_ptr<CommandRequest>> sent(const std::string& name) const {
    std::vector<std::shared_ptr<CommandRequest>> found;
    for (const auto& request : channel.requests())
      if (request->getCommandName() == name) found.push_back(request);
    return found;
  }
  std::size_t created() const { return sent(CommandNames::CREATE_TRANSFER).size(); }
  // The target is compared as a whole, query included. A request with other parameters does not
  // count.
  std::size_t exchangesTo(const std::string& method, const std::string& target) const {
    std::size_t n = 0;
    for (const auto& exchange : client.portal.exchanges()) n += exchange.method == method && exchange.target == target;
    return n;
  }
  // A request of the web page on its messaging session.
  void pageAsks(const std::string& context, const std::string& content) {
    SessionMessage request;
    request.type = "request";
    request.context = context;
    request.content = content;
    request.messageid = context + "-1";
    request.session = "page-session";
    // An ASSERT in a helper ends just the helper. The test goes on after a failure here, but is
    // marked as failed.
    ASSERT_TRUE(page.deliver(request)) << context;
  }
  // The transfer client's final records of transfer "T<n>": its end, then its metadata.
  void transferEnds(const std::string& transferId) {
    auto finished = std::make_shared<AppTransferEvent>(TransferId(transferId), AppTransferEvent::EVENT);
    finished->setCode(6);
    finished->setCodeMessage("SUCCESS");
    delegator.dispatchEvent(finished);
    // The metadata record follows the end record, and the order is kept here because the test
    // plays the transfer client's part.
    auto metadata = std::make_shared<AppTransferEvent>(TransferId(transferId), AppTransferEvent::METADATA);
    metadata->setManifestPath(app.file("Manifest/temp/" + transferId + ".json"));
    delegator.dispatchEvent(metadata);
  }

  // Members are destroyed in reverse order. The adapter is declared near the end so that the
  // services it uses outlive it, and the folders are declared before the path and settings built
  // from them.
  LineCapture lines;
  TempFolder app, folders;
  const std::string watched;
  AnalyticsSink sink;
  // The settings file lies beside the watched folder, not in it, so it is not picked up as a file
  // to deliver.
  AnalyticsUrlConfig settings{
      folders.write("TessarinClient.json", R"({"rest-server": "portal.test", "file-detection-retry": 1})"),
      sink.url()};
  PortalClient client{settings};
  PLRestClient rest;
  EventNotifier notifier;
  TaskScheduler scheduler{std::chrono::milliseconds(100)};
  TransferEventDelegator delegator;
  ScriptedCmdChannel channel;
  FakeSessionMessaging page;
  AppPathConfigurator paths{fileops::FilePath(app.path())};
  CommandLog commands;
  AutoDeliveryAdapter adapter;

 private:
  bool started_ = false;
};

TEST_F(AutoDeliveryFlowTest, StoredTokenToUploadAndTheNextCycle) {
  // The token must be stored before start(): the stored token is what makes the module set up
  // "ad-1" without a request from the page.
  ASSERT_TRUE(settings.addToken("ad-1", kToken));
  start();
  ASSERT_TRUE(pollUntil([&] { return commands.count(AUTO_DELIVERY_CONFIGURED) == 1; }));
  // Waiting for a pass over the empty folder makes sure the file dropped next is found by a later
  // pass and not by the first.
  ASSERT_TRUE(pollUntil([&] { return lines.hasLineContaining("is empty. No need to sync"); }));

  drop("report.pdf");
  ASSERT_TRUE(pollUntil([&] { return sent(CommandNames::START_TRANSFER).size() == 1; }));
  // Checked once the start has been seen, so a second create request for the same file would show
  // up here.
  ASSERT_EQ(created(), 1u);
  Json::Value document;
  ASSERT_TRUE(JsonValueHelper::parseText(sent(CommandNames::CREATE_TRANSFER)[0]->getPayload(), document, false));
  EXPECT_EQ(document["controls"], "compare");
  EXPECT_EQ(document["transferType"], "AutoDelivery");
  // The numbers in this document travel as JSON strings, so they are compared with strings; the
  // restart value below is the same.
  EXPECT_EQ(document["progressThrottle"], "10");
  EXPECT_EQ(document["monitorFolder"], watched);
  EXPECT_EQ(document["plId"], "pl-9");
  const Json::Value& engine = document["transferConfig"];
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.messaging_provider"], "AutoDelivery");
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.restarts"], "2147483646");
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.remote_host"], "ts.example.test");
  // One check of the subscription served the whole first cycle. The count rises to 2 after the
  // transfer has ended.
  EXPECT_EQ(exchangesTo("GET", kConfigPath), 1u);

  // The transfer ends: its driver's cycle ends, the subscription is checked again and the driver goes
  // on with its next pass.
  transferEnds("T1");
  // The total of 2 is the command from the start plus the one from the check after the transfer.
  ASSERT_TRUE(pollUntil([&] { return commands.count(AUTO_DELIVERY_CONFIGURED) == 2; }));
  EXPECT_EQ(commands.count(AUTO_DELIVERY_MONITOR_DONE), 1u);
  EXPECT_EQ(exchangesTo("GET", kConfigPath), 2u);
  // The handler registered for the transfer must be gone, or events of the next one could reach a
  // handler whose cycle is over.
  EXPECT_FALSE(delegator.findAutoDeliveryHandler("ad-1"));

  drop("second.pdf");
  ASSERT_TRUE(pollUntil([&] { return sent(CommandNames::START_TRANSFER).size() == 2; }));
  // The subscription stayed valid throughout: the driver went from one cycle to the next without
  // being given up in between.
  EXPECT_EQ(commands.count(AUTO_DELIVERY_NOT_CONFIGURED), 0u);
}

// The page ends an idle upload subscription and enables it again: its token is revoked once, and
// the folder is delivered again.
TEST_F(AutoDeliveryFlowTest, TerminatedThenEnabledAgainDeliversNewFiles) {
  ASSERT_TRUE(settings.addToken("ad-1", kToken));
  start();
  // Ending the subscription while the driver is idle keeps a running transfer out of this test.
  ASSERT_TRUE(pollUntil([&] { return lines.hasLineContaining("is empty. No need to sync"); }));

  pageAsks("terminateautodelivery", R"({"autoDeliveryId":"ad-1"})");
  ASSERT_TRUE(pollUntil([&] { return commands.count(AUTO_DELIVERY_NOT_CONFIGURED) == 1; }));
  // Token and driver are checked without polling, so both must be gone by the time the
  // not-configured command is seen.
  EXPECT_EQ(settings.getToken("ad-1"), "");
  EXPECT_EQ(adapter.getDriver("ad-1"), nullptr);
  // The revocation is polled for, since it may reach the portal after the command was published.
  ASSERT_TRUE(pollUntil([&] { return exchangesTo("DELETE", kRevokePath) == 1; }));

  // The token is saved again before the subscription is enabled, because the termination has
  // removed it from the settings. The pieces join to
  // {"autoDeliveryId":"ad-1","token":"tok-flow-secret"}.
  pageAsks("savetoken", std::string(R"({"autoDeliveryId":"ad-1","token":")") + kToken + "\"}");
  pageAsks("initautodelivery", R"({"autoDeliveryId":"ad-1"})");
  // The count includes the configuration at the start, so the second one belongs to the enabling.
  ASSERT_TRUE(pollUntil([&] { return commands.count(AUTO_DELIVERY_CONFIGURED) == 2; }));
  drop("after.pdf");
  ASSERT_TRUE(pollUntil([&] { return sent(CommandNames::START_TRANSFER).size() == 1; }));
  // Checked at the very end, so that a second revocation during the new cycle would be noticed: it
  // would end the session of the token just saved.
  EXPECT_EQ(exchangesTo("DELETE", kRevokePath), 1u);
}

}  // namespace
