#pragma once
// ProcessControllerClient: the controller of the user process (the desktop user interface's process,
// which loads the user library). A ProcessControllerBase whose only additions are the twenty-one modules
// it creates, in this order, each registered in the ServiceContainer under the type in brackets (an entry
// of that type made earlier, by ContainerRegistrationWindows for one, is replaced):
//
//    1 AppPathConfigurator [AppPathConfigurator], on the base folder
//    2 JsonConfig [IJsonConfig], on getConfigPath()
//    3 EventNotifier [IEventNotifier]
//    4 ProxyService [ProxyService]
//    5 UserRemoteCmdChannel [IRemoteCmdChannel], module "CmdChannel"
//    6 HttpClient [IHttpClientAdapter]
//    7 AutoUpdateServiceWin [AutoUpdateService], module "AutoUpdateService"; it reads the browser
//      server's certificate chain (its expiry warning) from the identity module 21 serves
//    8 PLRestClient [IPLRestClient]
//    9 WSAgentInterface [WSAgentInterface], on the base folder
//   10 SystemCommandUserController [SystemCommandUserController]
//   11 TransferTMPIEventBus [IAppTransferEventBroker]; its initialize starts the shared task pool
//   12 TaskScheduler [TaskScheduler]
//   13 MsgProvider [ISessionMessaging, IMsgProvider, MsgProvider]
//   14 UserAppStateMachine [UserAppStateMachine]
//   15 TransferEventDelegator [ITransferEventDelegator]
//   16 ApiTransferAdapterSecure, or ApiTransferAdapter when the by-pass is on [IApiTransferAdapter],
//      module "ApiTransferAdapter"
//   17 AutoDeliveryAdapter [AutoDeliveryAdapter]
//   18 ManifestQueue [ManifestQueue]
//   19 ManifestWaitTimer [ManifestWaitTimer], on manifestWaitClock(): a page's transfer that asked
//      for a manifest is completed without one when its metadata record does not come within
//      "manifest-wait-secs" of its end
//   20 SessionController [ISessionController]
//   21 WSBrowserListener [WSBrowserListener, IBrowserListener]: the last to start
//
// Every module is registered before the first initialize runs; the controller connects none of them,
// each finds the others in the container. A constructor that throws ends the creation: "failed to
// create modules" at error level and 1; the modules made before stay (the base tells what becomes of
// them).
//
// The by-pass (setByPassInjection) makes module 16 the adapter that does not compare the page's files
// and folders with the user's own choices, with the info line "Test mode skip file injection check".
// It is a test switch: only a program with the test hooks (platform::buildHasTestHooks, never a shipped
// library) honours it; any other ignores it with a warning, so no user interface can switch the check off. It is read only when
// the modules are created: set it before initialize.

#include <memory>
#include <string>

#include "modules/ProcessControllerBase.h"
#include "portal/ManifestWaitTimer.h"

class IAutoDeliveryExclusionFileWriter;
class IUiFailureReport;

class ProcessControllerClient : public ProcessControllerBase {
 public:
  static constexpr const char* kByPassLine = "Test mode skip file injection check";
  static constexpr const char* kByPassRefusedLine =
      "The file injection check cannot be skipped in this build: the setting is ignored";

  explicit ProcessControllerClient(const std::string& loggerName);
  ~ProcessControllerClient() override;

  void setByPassInjection(bool value);

 protected:
  // Whether this controller honours the by-pass: the build's choice, or the one a test gives.
  enum class TestHooks { off, on, build };
  ProcessControllerClient(const std::string& loggerName, TestHooks hooks);

  int createModules() override;
  // Called before each module is constructed, with its module name; tests make it throw.
  virtual void aboutToCreate(const char* moduleName);
  // The clock of the manifest wait (the steady clock; tests give their own).
  virtual ManifestWaitTimer::Clock manifestWaitClock();

 private:
  template <typename Module, typename... Args>
  Module* create(const char* moduleName, Args&&... args);

  const bool testHooks_;
  bool byPassInjection_ = false;
  // The watched downloads' exclusion lists in the application folder (not a module: it keeps nothing
  // between calls), registered with the modules.
  std::unique_ptr<IAutoDeliveryExclusionFileWriter> exclusionLists_;
  // Failures of the user interface's requests handled on other threads, told to the interface.
  std::unique_ptr<IUiFailureReport> uiFailures_;
};
