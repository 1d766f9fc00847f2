// The user process's controller with all its modules: creation order and container types, a failing
// constructor, the by-pass of the page's file check, finalize, the user interface's facade, and a page
// transfer whose manifest never comes, through the modules the controller made.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodelivery/AutoDeliveryAdapter.h"
#include "autodelivery/AutoDeliveryExclusionFileWriter.h"
#include "common/AppPathConfigurator.h"
#include "common/WinAppPathResolver.h"
#include "config/ContainerRegistrationWindows.h"
#include "config/IJsonConfig.h"
#include "http/IHttpClientAdapter.h"
#include "http/ProxyService.h"
#include "messaging/IBrowserListener.h"
#include "messaging/ISessionMessaging.h"
#include "messaging/MsgProvider.h"
#include "modules/EventNotifier.h"
#include "modules/IAppTransferEventBroker.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/ISessionController.h"
#include "modules/ISessionEventHandler.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/SystemCommandUserController.h"
#include "modules/TaskScheduler.h"
#include "modules/UserRemoteCmdChannel.h"
#include "modules/WSAgentInterface.h"
#include "modules/base/UserCommandKeys.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiEventHandler.h"
#include "portal/ApiTransferAdapter.h"
#include "portal/ApiTransferAdapterSecure.h"
#include "portal/IPLRestClient.h"
#include "portal/ApiTransferGenerator.h"
#include "portal/ApiTransferRequest.h"
#include "portal/ManifestQueue.h"
#include "portal/ManifestWaitTimer.h"
#include "portal/TransferConfigProperties.h"
#include "portal/TransferEventDelegator.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/userlib/app/ControllerFolder.h"
#include "userlib/app/ProcessControllerClientWin.h"
#include "userlib/browser/WSBrowserListener.h"
#include "userlib/messages/UserAppStateMachine.h"
#include "userlib/update/AutoUpdateServiceWin.h"

namespace {

using Lines = std::vector<std::string>;

// The container type need not be a module interface itself, so the object is cast sideways to
// IProcessModule, and one that is no module gives a text that no table row expects. Resolving
// needs a registered type, so the table test asserts that first.
template <typename T>
std::string moduleNameOf() {
  auto* module = dynamic_cast<IProcessModule*>(ServiceContainer::resolve<T>());
  return module ? module->getModuleName() : "<not a module>";
}

// Every container type the controller registers, with the module name it must find there.
struct Entry {
  const char* type;
  std::string expectedModule;
  // Both functions look in the container when they are called, so one table serves before and
  // after finalize.
  std::function<bool()> registered;
  std::function<std::string()> module;
};
template <typename T>
Entry entry(const char* type, std::string expectedModule) {
  return {type, std::move(expectedModule), [] { return ServiceContainer::isRegistered<T>(); },
          [] { return moduleNameOf<T>(); }};
}
// Twenty-four rows for twenty-one modules: MsgProvider is found under three types and
// WSBrowserListener under two. A module added to the controller needs a row here and a place in
// kModuleOrder below.
const std::vector<Entry>& containerTable() {
  static const std::vector<Entry> table = {
      entry<AppPathConfigurator>("AppPathConfigurator", "AppPathConfigurator"),
      entry<IJsonConfig>("IJsonConfig", "JsonConfig"),
      entry<IEventNotifier>("IEventNotifier", "EventNotifier"),
      entry<ProxyService>("ProxyService", "ProxyService"),
      entry<IRemoteCmdChannel>("IRemoteCmdChannel", "CmdChannel"),
      entry<IHttpClientAdapter>("IHttpClientAdapter", "HttpClient"),
      entry<AutoUpdateService>("AutoUpdateService", "AutoUpdateService"),
      entry<IPLRestClient>("IPLRestClient", "PLRestClient"),
      entry<WSAgentInterface>("WSAgentInterface", "WSAgentInterface"),
      entry<SystemCommandUserController>("SystemCommandUserController", "SystemCommandUserController"),
      entry<IAppTransferEventBroker>("IAppTransferEventBroker", "TransferTMPIEventBus"),
      entry<TaskScheduler>("TaskScheduler", "TaskScheduler"),
      entry<MsgProvider>("MsgProvider", "MsgProvider"),
      entry<ISessionMessaging>("ISessionMessaging", "MsgProvider"),
      entry<IMsgProvider>("IMsgProvider", "MsgProvider"),
      entry<UserAppStateMachine>("UserAppStateMachine", "UserAppStateMachine"),
      entry<ITransferEventDelegator>("ITransferEventDelegator", "TransferEventDelegator"),
      entry<IApiTransferAdapter>("IApiTransferAdapter", "ApiTransferAdapter"),
      entry<AutoDeliveryAdapter>("AutoDeliveryAdapter", "AutoDeliveryAdapter"),
      entry<ManifestQueue>("ManifestQueue", "ManifestQueue"),
      entry<ManifestWaitTimer>("ManifestWaitTimer", "ManifestWaitTimer"),
      entry<ISessionController>("ISessionController", "SessionController"),
      entry<WSBrowserListener>("WSBrowserListener", "WSBrowserListener"),
      entry<IBrowserListener>("IBrowserListener", "WSBrowserListener"),
  };
  return table;
}

// These are module names as logged, not container types. The same list is expected from
// initialize, start and stop, so moving an entry changes all three expectations.
const Lines kModuleOrder = {"AppPathConfigurator", "JsonConfig", "EventNotifier", "ProxyService", "CmdChannel",
                            "HttpClient", "AutoUpdateService", "PLRestClient", "WSAgentInterface",
                            "SystemCommandUserController", "TransferTMPIEventBus", "TaskScheduler", "MsgProvider",
                            "UserAppStateMachine", "TransferEventDelegator", "ApiTransferAdapter",
                            "AutoDeliveryAdapter", "ManifestQueue", "ManifestWaitTimer", "SessionController",
                            "WSBrowserListener"};

// A controller whose test hooks are what the test says, whose named module's constructor throws, and
// whose manifest wait runs on the test's clock.
class TestClient : public ProcessControllerClient {
 public:
  // The base gets the logger name that the fixture sets to trace. An empty failing name matches no
  // module, so by default nothing throws.
  explicit TestClient(bool testHooks = true, std::string failing = "")
      : ProcessControllerClient("ClientControllerTest", testHooks ? TestHooks::on : TestHooks::off),
        failing_(std::move(failing)) {}

  // Load and store are two steps, so time may be moved by one thread at a time; the clock handed
  // out below just reads it.
  void advance(std::chrono::seconds by) { now_->store(now_->load() + by); }

 protected:
  // Runs ahead of a module's creation, so throwing here stands in for a constructor that throws;
  // the names are compared by text.
  void aboutToCreate(const char* moduleName) override {
    if (failing_ == moduleName) throw std::runtime_error("cannot make " + failing_);
  }
  ManifestWaitTimer::Clock manifestWaitClock() override {
    // The lambda copies the shared pointer instead of capturing this. Members of TestClient are
    // destroyed before its base class, and a clock still held there would otherwise read a dead
    // object.
    return [now = now_] { return now->load(); };
  }

 private:
  std::string failing_;
  // Starts at the zero time point and moves by advance alone, so the manifest wait takes no real
  // time.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{});
};

class ProcessControllerClientTest : public ::testing::Test {
 protected:
  // Done before a controller exists, under the name TestClient gives its base, so that trace lines
  // of the creation get through.
  void SetUp() override { logger::get_logger("ClientControllerTest")->set_level(logger::trace); }

  // The captured messages (the text after the level tag) that begin with `prefix`, without it.
  Lines messagesStartingWith(const std::string& prefix) const {
    Lines found;
    for (const std::string& line : capture.lines()) {
      // A line such as "[x-INFO] starting module: ProxyService" is split at the first "] "; the 2
      // below skips bracket and space, and the prefix "starting module: " leaves "ProxyService". A
      // message equal to its prefix gives an empty string, so it is still counted.
      const auto tag = line.find("] ");
      if (tag == std::string::npos) continue;
      const std::string message = line.substr(tag + 2);
      if (message.compare(0, prefix.size(), prefix) == 0) found.push_back(message.substr(prefix.size()));
    }
    return found;
  }

  // As a member it is built before the test body, so the environment variables it sets are in
  // place before a controller is made.
  ControllerFolder folder{"\"log-level\": \"trace\""};  // the configuration keeps the trace lines
  LineCapture capture;
};

}  // namespace

// Takes one controller through its whole life in order: initialize, start, stop, cleanup,
// finalize. The container is checked after initialize and again after finalize, and the log after
// the steps that write module lines.
TEST_F(ProcessControllerClientTest, TwentyOneModulesInTheirOrderUnderTheirTypesUntilFinalize) {
  // The early entries of the user interface are replaced by the controller's and go with finalize.
  ContainerRegistrationWindows early;
  early.registerAll();
  IJsonConfig* const earlyConfig = ServiceContainer::resolve<IJsonConfig>();

  TestClient controller;
  controller.setCurrentAppBasePath(folder.base());
  ASSERT_EQ(controller.initialize(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::INITIALIZED));
  EXPECT_EQ(messagesStartingWith("initializing module: "), kModuleOrder);
  for (const Entry& e : containerTable()) {
    ASSERT_TRUE(e.registered()) << e.type;
    EXPECT_EQ(e.module(), e.expectedModule) << e.type;
  }
  EXPECT_NE(ServiceContainer::resolve<IJsonConfig>(), earlyConfig);
  EXPECT_EQ(ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath().getUtf8String(),
            folder.base().getUtf8String());
  EXPECT_NE(dynamic_cast<EventNotifier*>(ServiceContainer::resolve<IEventNotifier>()), nullptr);
  EXPECT_NE(dynamic_cast<UserRemoteCmdChannel*>(ServiceContainer::resolve<IRemoteCmdChannel>()), nullptr);
  EXPECT_NE(dynamic_cast<AutoUpdateServiceWin*>(ServiceContainer::resolve<AutoUpdateService>()), nullptr);
  // A watched download's configuration call moves the old exclusion lists: without the writer every
  // download poll ends in its handler's "invalid map<K, T> key".
  EXPECT_NE(dynamic_cast<AutoDeliveryExclusionFileWriter*>(ServiceContainer::resolve<IAutoDeliveryExclusionFileWriter>()),
            nullptr);

  ASSERT_EQ(controller.start(), 0);
  EXPECT_EQ(messagesStartingWith("starting module: "), kModuleOrder);
  ASSERT_EQ(controller.stop(), 0);
  EXPECT_EQ(messagesStartingWith("stopping module: "), kModuleOrder);  // the same order, not reversed
  ASSERT_EQ(controller.cleanup(), 0);
  ASSERT_EQ(controller.finalize(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::NOT_INITIALIZED));
  for (const Entry& e : containerTable()) EXPECT_FALSE(e.registered()) << e.type;
}

TEST_F(ProcessControllerClientTest, AThrowingConstructorEndsTheCreation) {
  // Held by pointer so that the test can destroy the controller and look at the container
  // afterwards. Three modules come before ProxyService in the order.
  auto controller = std::make_unique<TestClient>(true, "ProxyService");
  controller->setCurrentAppBasePath(folder.base());
  EXPECT_EQ(controller->initialize(), 1);
  EXPECT_EQ(controller->getState(), static_cast<int>(ProcessControllerState::NOT_INITIALIZED));
  EXPECT_EQ(messagesStartingWith("failed to create modules"), Lines({"", ""}));  // ours, then the base's
  EXPECT_EQ(messagesStartingWith("a module's constructor threw: "), Lines({"cannot make ProxyService"}));
  EXPECT_EQ(messagesStartingWith("Initialization failed"), Lines({""}));
  // No module is initialized until creation has succeeded, so a failed creation leaves no such
  // line at all, even for the modules already made.
  EXPECT_TRUE(messagesStartingWith("initializing module: ").empty());
  // What was made before stays registered until the controller goes; nothing after it was made.
  EXPECT_EQ(moduleNameOf<IEventNotifier>(), "EventNotifier");
  EXPECT_FALSE(ServiceContainer::isRegistered<ProxyService>());
  EXPECT_FALSE(ServiceContainer::isRegistered<IRemoteCmdChannel>());
  EXPECT_EQ(controller->finalize(), 0);  // nothing to finalize in NOT_INITIALIZED
  // finalize returned 0 but removed nothing; the entries go when the controller is destroyed,
  // which is checked after the reset.
  EXPECT_TRUE(ServiceContainer::isRegistered<IEventNotifier>());
  controller.reset();
  EXPECT_FALSE(ServiceContainer::isRegistered<IEventNotifier>());
}

TEST_F(ProcessControllerClientTest, TheByPassOfTheFileCheck) {
  struct Case {
    const char* name;
    bool testHooks;
    // Applied one after the other, so the last one counts: true then false leaves the check on and
    // logs nothing.
    std::vector<bool> before;  // the values set before initialize, in order
    bool setAfterInitialize;
    bool expectSecure;
    std::size_t byPassLines;
    std::size_t refusedLines;
  };
  // The choice is made inside initialize. Switching on beforehand gives the plain adapter and one
  // info line; switching on afterwards changes neither the adapter nor the log; without test hooks
  // the request is refused with one warning and the check stays.
  const Case cases[] = {
      {"default", true, {}, false, true, 0, 0},
      {"on before initialize", true, {true}, false, false, 1, 0},
      {"on, then off again", true, {true, false}, false, true, 0, 0},
      {"on after initialize", true, {}, true, true, 0, 0},
      {"on without test hooks", false, {true}, false, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    TestClient controller(c.testHooks);
    controller.setCurrentAppBasePath(folder.base());
    for (const bool value : c.before) controller.setByPassInjection(value);
    ASSERT_EQ(controller.initialize(), 0);
    if (c.setAfterInitialize) controller.setByPassInjection(true);
    auto* adapter = ServiceContainer::resolve<IApiTransferAdapter>();
    EXPECT_EQ(dynamic_cast<ApiTransferAdapterSecure*>(adapter) != nullptr, c.expectSecure);
    // Both outcomes must be an ApiTransferAdapter; the cast to the secure class is what tells them
    // apart.
    EXPECT_NE(dynamic_cast<ApiTransferAdapter*>(adapter), nullptr);
    EXPECT_EQ(capture.countLinesContaining("-INFO] Test mode skip file injection check"), c.byPassLines);
    EXPECT_EQ(capture.countLinesContaining(std::string("-WARN] ") + ProcessControllerClient::kByPassRefusedLine),
              c.refusedLines);
    // Asserted because the next case registers the same types again.
    ASSERT_EQ(controller.finalize(), 0);
  }
}

TEST_F(ProcessControllerClientTest, TheWindowsControllerFindsItsModulesAtEachCall) {
  // The name has a character beyond ASCII, one UTF-16 unit but two bytes in UTF-8, so the logger
  // fetched on the next line is the controller's own just if the name was converted correctly.
  ProcessControllerClientWin controller(u"Cl\u00e9ientWin");
  logger::get_logger("Cl\u00e9ientWin")->set_level(logger::info);
  struct NoSession : ISessionEventHandler {
    void handleSessionEvent(SessionEvent) override {}
  } sessionHandler;
  ApiEventHandler apiHandler;

  // Before initialize: a null handler is ignored, anything else fails the lookup and changes nothing.
  EXPECT_NO_THROW(controller.setSessionEventHandler(nullptr));
  EXPECT_NO_THROW(controller.setSystemStatusEventHandler(nullptr));
  EXPECT_NO_THROW(controller.setApiEventHandler(nullptr));
  // Five calls that must look up a module even before there is one; they are kept as functions so
  // that errorOf can run them and return the text of the exception.
  const std::vector<std::function<void()>> lookups = {
      [&] { controller.setSessionEventHandler(&sessionHandler); },
      [&] { controller.setApiEventHandler(&apiHandler); },
      [&] { controller.removeSessionEventHandler(); },
      [&] { controller.removeSystemStatusEventHandler(); },
      [&] { controller.removeApiEventHandler(); },
  };
  for (const auto& lookup : lookups) EXPECT_EQ(errorOf<std::out_of_range>(lookup), "invalid map<K, T> key");

  controller.setCurrentAppBasePath(folder.base());
  ASSERT_EQ(controller.initialize(), 0);
  // Found now: the handlers reach their modules (what the modules do with them is their tests').
  EXPECT_NO_THROW(controller.setApiEventHandler(&apiHandler));
  EXPECT_NO_THROW(controller.removeApiEventHandler());
  EXPECT_NO_THROW(controller.setSessionEventHandler(&sessionHandler));
  EXPECT_NO_THROW(controller.removeSessionEventHandler());
  EXPECT_NO_THROW(controller.removeSystemStatusEventHandler());
  ASSERT_EQ(controller.finalize(), 0);

  // The folder of the running program, named in UTF-8 by the controller's logger of the UTF-16 name.
  controller.initCurrentAppBasePath();
  // Asked independently of the controller. The expected configuration path lies in this folder, no
  // longer in the test's, since initCurrentAppBasePath replaced the base path.
  const std::string programFolder = WinAppPathResolver().getExecutableFolder().getUtf8String();
  EXPECT_EQ(controller.getConfigPath().getUtf8String(), programFolder + "/TessarinClient.json");
  EXPECT_TRUE(capture.hasLineEndingWith("[Cl\u00e9ientWin-INFO] Detected executable path: " + programFolder))
      << "no info line of the detected folder";
}

// The page's upload asked for a manifest; the transfer client reports its end and never its metadata.
// The controller's own modules complete it once "manifest-wait-secs" have passed on the wait's clock,
// and the delegator lets go of it.
TEST_F(ProcessControllerClientTest, APageUploadWhoseManifestNeverComesIsCompletedAfterTheManifestWait) {
  // A second folder beside the fixture's, because the wait of 30 seconds has to be in the
  // configuration before initialize. Its constructor sets the environment variables again, so they
  // point here from now on.
  ControllerFolder waiting{"\"log-level\": \"trace\", \"manifest-wait-secs\": 30"};
  TestClient controller;
  controller.setCurrentAppBasePath(waiting.base());
  ASSERT_EQ(controller.initialize(), 0);
  // A started controller is taken down in order also when an assertion ends the test early.
  struct Finalize {
    TestClient& controller;
    // The guard is declared after the controller, so it runs before the controller is destroyed.
    // On the normal path finalize has been called already and this second call finds nothing to
    // do.
    ~Finalize() { controller.finalize(); }
  } finalize{controller};
  ASSERT_EQ(controller.start(), 0);
  ASSERT_TRUE(ServiceContainer::isRegistered<ManifestWaitTimer>()) << "the controller made no manifest wait";
  logger::get_logger("ApiTransferEventHandler")->set_level(logger::trace);

  // Deliveries come on the notifier's thread, so two threads share the list; completions() takes a
  // copy under the lock and the test compares the copy.
  std::mutex mutex;
  std::vector<std::string> completed;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  const auto subscription = notifier->subscribe(TRANSFER_COMPLETED, [&](UserCommandMessage& message) {
    std::lock_guard<std::mutex> lock(mutex);
    completed.push_back(message.getValue(UserCommandKeys::TRANSFER_ID_KEY));
  });
  auto completions = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return completed;
  };

  Json::Value document;
  document["transferConfig"][ApiTransferRequest::JS_ID] = "job-1";
  document["transferConfig"][TransferConfigProperties::MODE] = "SEND";
  document["transferConfig"][TransferConfigProperties::GENERATE_MANIFEST] = "true";
  ApiTransferGenerator().registerEventHandler(
      "T1", std::make_shared<ApiTransferRequest>("orig-1", "sess-1", JsonValueHelper::compactText(document)));
  auto* delegator = dynamic_cast<TransferEventDelegator*>(ServiceContainer::resolve<ITransferEventDelegator>());
  ASSERT_NE(delegator, nullptr);
  // Without this check, the final test for a null handler would also pass if the handler had never
  // been registered.
  ASSERT_NE(delegator->getHandler("T1"), nullptr);

  auto postTransfer = std::make_shared<AppTransferEvent>(TransferId("T1"), AppTransferEvent::EVENT);
  postTransfer->setCode(6);
  postTransfer->setCodeMessage("COMPLETED");
  delegator->dispatchEvent(postTransfer);

  ManifestWaitTimer* timer = ServiceContainer::resolve<ManifestWaitTimer>();
  // The wait began at zero on the test's clock, so 29 is one second short of 30 and T1 stays
  // armed; the further second below makes it exactly 30, which already counts as due. expireDue is
  // called by hand, so the test need not wait for real time to pass.
  controller.advance(std::chrono::seconds(29));
  timer->expireDue();
  EXPECT_TRUE(timer->isArmed("T1"));
  EXPECT_NE(delegator->getHandler("T1"), nullptr);

  controller.advance(std::chrono::seconds(1));
  timer->expireDue();
  // The completion message arrives on the notifier's thread, so both effects are polled for: the
  // message and the handler's removal.
  EXPECT_TRUE(pollUntil([&] { return !completions().empty() && delegator->getHandler("T1") == nullptr; }));
  EXPECT_EQ(completions(), Lines{"T1"});
  EXPECT_EQ(capture.countLinesContaining("No manifest arrived for transfer T1 within 30 seconds of its end"), 1u);
  EXPECT_EQ(capture.countLinesContaining("No manifest wait timer"), 0u);

  // The subscriber refers to local variables, so it is removed before they go out of scope.
  notifier->unsubscribe(subscription);
  EXPECT_EQ(controller.finalize(), 0);
}
