/*
 * Constructs the user process's modules in a fixed order and enters them in the ServiceContainer
 * under the types the rest of the process looks up. createModules goes through the create
 * template, which hands the ownership of each module to the base controller and returns a plain
 * pointer for the registration. The exclusion list writer and the failure report are not modules,
 * so this object owns them. The by-pass flag is read once, while the modules are made, and chooses
 * the transfer adapter.
 */
#include "platform/TestHooks.h"
#include "userlib/app/ProcessControllerClient.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "autodelivery/AutoDeliveryAdapter.h"
#include "autodelivery/AutoDeliveryExclusionFileWriter.h"
#include "common/AppPathConfigurator.h"
#include "common/StoreLeftoverCleanup.h"
#include "common/WinAppEnvironment.h"
#include "modules/base/IUiFailureReport.h"
#include "config/JsonConfig.h"
#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "logging/Logger.h"
#include "messaging/MsgProvider.h"
#include "modules/EventNotifier.h"
#include "modules/SessionController.h"
#include "modules/SystemCommandUserController.h"
#include "modules/TaskScheduler.h"
#include "modules/TransferTMPIEventBus.h"
#include "modules/UserRemoteCmdChannel.h"
#include "modules/WSAgentInterface.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiTransferAdapter.h"
#include "portal/ApiTransferAdapterSecure.h"
#include "portal/ManifestQueue.h"
#include "portal/PLRestClient.h"
#include "portal/TransferEventDelegator.h"
#include "userlib/browser/IdentityCertificateSource.h"
#include "userlib/browser/WSBrowserIdentity.h"
#include "userlib/browser/WSBrowserListener.h"
#include "userlib/exports/UiFailureReport.h"
#include "userlib/messages/UserAppStateMachine.h"
#include "userlib/update/AutoUpdateServiceWin.h"

// Delegates with TestHooks::build, so a controller made through the public constructor follows
// platform::buildHasTestHooks().
ProcessControllerClient::ProcessControllerClient(const std::string& loggerName)
    : ProcessControllerClient(loggerName, TestHooks::build) {}

ProcessControllerClient::ProcessControllerClient(const std::string& loggerName, TestHooks hooks)
    : ProcessControllerBase(loggerName),
      testHooks_(hooks == TestHooks::build ? platform::buildHasTestHooks() : hooks == TestHooks::on) {}

// Defined here because the header only forward-declares the types of exclusionLists_ and
// uiFailures_, and unique_ptr needs the complete types to delete them.
ProcessControllerClient::~ProcessControllerClient() = default;

void ProcessControllerClient::setByPassInjection(bool value) {
  // Only switching on is refused; false passes in every build, so the flag can always be cleared.
  if (value && !testHooks_) {
    if (log()->is_enabled(logger::warning)) log()->warning(kByPassRefusedLine);
    return;
  }
  byPassInjection_ = value;
}

// Empty by default. create calls it inside createModules' try block, so an override that throws
// takes the same path as a module constructor that throws.
void ProcessControllerClient::aboutToCreate(const char*) {}

ManifestWaitTimer::Clock ProcessControllerClient::manifestWaitClock() {
  // A steady clock does not jump when the system time is changed, so such a change neither cuts
  // the wait short nor prolongs it.
  return [] { return std::chrono::steady_clock::now(); };
}

template <typename Module, typename... Args>
Module* ProcessControllerClient::create(const char* moduleName, Args&&... args) {
  aboutToCreate(moduleName);
  auto module = std::make_unique<Module>(std::forward<Args>(args)...);
  // Taken before release(), which leaves the unique_ptr empty. Until then the unique_ptr frees the
  // module if anything throws.
  Module* const created = module.get();
  addModule(module.release());
  // For registration only: the caller must not delete it, since ownership has gone to addModule.
  return created;
}

int ProcessControllerClient::createModules() {
  try {
    const fileops::FilePath& base = currentAppBasePath();
    ServiceContainer::registerInstance<AppPathConfigurator>(create<AppPathConfigurator>("AppPathConfigurator", base));
    const fileops::FilePath configPath = getConfigPath();
    ServiceContainer::registerInstance<IJsonConfig>(create<JsonConfig>("JsonConfig", configPath));
    ServiceContainer::registerInstance<IEventNotifier>(create<EventNotifier>("EventNotifier"));
    ServiceContainer::registerInstance<ProxyService>(create<ProxyService>("ProxyService"));
    ServiceContainer::registerInstance<IRemoteCmdChannel>(create<UserRemoteCmdChannel>("CmdChannel"));
    ServiceContainer::registerInstance<IHttpClientAdapter>(create<HttpClient>("HttpClient"));
    // One TLS identity for the browser server and for the update service's expiry warning.
    auto browserIdentity = std::make_shared<WSBrowserIdentity>();
    AutoUpdateService::Options updateOptions;
    // The source and the listener made last share this one identity object, so the warning
    // concerns the certificate that the browser server uses.
    updateOptions.browserCertificate = identityCertificateSource(browserIdentity);
    ServiceContainer::registerInstance<AutoUpdateService>(
        create<AutoUpdateServiceWin>("AutoUpdateService", std::move(updateOptions)));
    ServiceContainer::registerInstance<IPLRestClient>(create<PLRestClient>("PLRestClient"));
    ServiceContainer::registerInstance<WSAgentInterface>(create<WSAgentInterface>("WSAgentInterface", base));
    ServiceContainer::registerInstance<SystemCommandUserController>(
        create<SystemCommandUserController>("SystemCommandUserController"));
    ServiceContainer::registerInstance<IAppTransferEventBroker>(create<TransferTMPIEventBus>("TransferTMPIEventBus"));
    ServiceContainer::registerInstance<TaskScheduler>(create<TaskScheduler>("TaskScheduler"));
    // The module enters itself, because it is looked up under more than one type.
    create<MsgProvider>("MsgProvider")->registerInContainer();
    ServiceContainer::registerInstance<UserAppStateMachine>(create<UserAppStateMachine>("UserAppStateMachine"));
    ServiceContainer::registerInstance<ITransferEventDelegator>(create<TransferEventDelegator>("TransferEventDelegator"));
    // Both branches use the same module name and container type, so other modules find the adapter
    // in the same way whichever is chosen.
    if (byPassInjection_) {
      if (log()->is_enabled(logger::info)) log()->info(kByPassLine);
      ServiceContainer::registerInstance<IApiTransferAdapter>(create<ApiTransferAdapter>("ApiTransferAdapter"));
    } else {
      ServiceContainer::registerInstance<IApiTransferAdapter>(
          create<ApiTransferAdapterSecure>("ApiTransferAdapter"));
    }
    // A watched download's configuration call moves its old exclusion list through this writer.
    removeStoreLeftoversOf(WinAppEnvironment(base));
    // The container gets only the address from get(); the object lives as long as this controller,
    // or until another run of createModules replaces it. The entry must not be used after that.
    exclusionLists_ = std::make_unique<AutoDeliveryExclusionFileWriter>(std::make_shared<WinAppEnvironment>(base));
    ServiceContainer::registerInstance<IAutoDeliveryExclusionFileWriter>(exclusionLists_.get());
    // Owned here and registered by address, under the same rule as the writer above.
    uiFailures_ = std::make_unique<userlib::UiFailureReport>();
    ServiceContainer::registerInstance<IUiFailureReport>(uiFailures_.get());
    ServiceContainer::registerInstance<AutoDeliveryAdapter>(create<AutoDeliveryAdapter>("AutoDeliveryAdapter"));
    ServiceContainer::registerInstance<ManifestQueue>(create<ManifestQueue>("ManifestQueue"));
    ServiceContainer::registerInstance<ManifestWaitTimer>(create<ManifestWaitTimer>("ManifestWaitTimer", manifestWaitClock()));
    ServiceContainer::registerInstance<ISessionController>(create<SessionController>("SessionController"));
    create<WSBrowserListener>("WSBrowserListener", WSConnectionValidator::Resolver(), browserIdentity)
        ->registerServices();
  } catch (const std::exception& e) {
    // Nothing is rolled back here: modules already added stay with the base and entries already
    // registered stay in the container. The exception's own text is logged first, then the line
    // common to both handlers.
    if (log()->is_enabled(logger::error)) log()->error("a module's constructor threw: ", e.what());
    if (log()->is_enabled(logger::error)) log()->error("failed to create modules");
    return 1;
  } catch (...) {
    // Catches what does not derive from std::exception, so a failing constructor reaches the
    // caller as the result 1 and not as an exception. There is no text to log.
    if (log()->is_enabled(logger::error)) log()->error("failed to create modules");
    return 1;
  }
  return 0;
}
