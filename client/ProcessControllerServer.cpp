/*
 * Assembles the client from a list of maker functions and brackets its life with the SDK library's
 * start and end. Each maker builds one module and packs it with a deferred registration step; the
 * creation loop first passes ownership to the base controller and then runs that step. Because the
 * makers are kept, the same list can build a new set after the old one was deleted. A parallel
 * list of names follows the modules as they are added and deleted.
 */
#include "client/ProcessControllerServer.h"

#include <exception>

#include "client/SystemCommandClientController.h"
#include "client/TransferManager.h"
#include "client/TransferRequestHandler.h"
#include "client/WSAppListener.h"
#include "common/AppPathConfigurator.h"
#include "config/JsonConfig.h"
#include "http/HttpClientModule.h"
#include "http/ProxyService.h"
#include "logging/Logger.h"
#include "modules/EventNotifier.h"
#include "modules/RemoteCmdChannel.h"
#include "modules/Session.h"
#include "modules/SessionController.h"
#include "modules/SystemEventBus.h"
#include "modules/TransferTMPIEventBus.h"
#include "modules/base/ServiceContainer.h"
#include "sdk/TransferLibrary.h"

namespace client {

namespace {

// A maker of module M registered as its interface I.
template <typename M, typename I, typename Make>
ModuleMaker registeredAs(Make make) {
  // Building and registering are split: the maker only creates, and the caller chooses the moment
  // of registration.
  return [make](const ModuleContext& context) {
    M* module = make(context);
    CreatedModule created;
    // Owned at once, so an exception while the registration function is being stored can't leak
    // the module.
    created.module.reset(module);
    // Captures the raw pointer because the unique_ptr has been released by the time this runs.
    // Registration gives the container no ownership through this code, so the pointer is valid
    // only as long as the base keeps the module.
    created.registerInContainer = [module] { ServiceContainer::registerInstance<I>(module); };
    return created;
  };
}

template <typename M, typename I>
ModuleMaker registeredAs() {
  return registeredAs<M, I>([](const ModuleContext&) { return new M(); });
}

// A maker of module M that is in the module list only.
template <typename M>
ModuleMaker listedOnly() {
  // registerInContainer stays empty, which createModules takes as nothing to register.
  return [](const ModuleContext&) {
    CreatedModule created;
    created.module = std::make_unique<M>();
    return created;
  };
}

}  // namespace

// The order matters: it is the order in which createModules constructs and registers, so a
// constructor can resolve only modules listed before its own.
std::vector<ModuleMaker> defaultModules() {
  return {
      registeredAs<AppPathConfigurator, AppPathConfigurator>(
          [](const ModuleContext& c) { return new AppPathConfigurator(c.appBasePath); }),
      registeredAs<JsonConfig, IJsonConfig>([](const ModuleContext& c) { return new JsonConfig(c.configPath); }),
      registeredAs<EventNotifier, IEventNotifier>(),
      registeredAs<ProxyService, ProxyService>(),
      registeredAs<RemoteCmdChannel, IRemoteCmdChannel>(),
      registeredAs<SessionController, ISessionController>(
          [](const ModuleContext&) { return new SessionController(Session::factory()); }),
      listedOnly<WSAppListener>(),
      registeredAs<SystemCommandClientController, SystemCommandClientController>(),
      registeredAs<TransferTMPIEventBus, IAppTransferEventBroker>(),
      registeredAs<SystemEventBus, ISystemEventBroker>(),
      registeredAs<TransferManager, ITransferManager>(),
      registeredAs<TransferRequestHandler, ITransferRequestHandler>(),
      registeredAs<HttpClient, IHttpClientAdapter>(),
  };
}

TransferLibraryHooks defaultTransferLibrary() { return {&Plx::TransferLibrary::create, &Plx::TransferLibrary::cleanup}; }

ProcessControllerServer::ProcessControllerServer(const std::string& programName, std::vector<ModuleMaker> modules,
                                                 TransferLibraryHooks library)
    : ProcessControllerBase(programName), makers_(std::move(modules)), library_(std::move(library)) {
  // Runs before any module can be made. If it throws, construction fails and the destructor, and
  // with it library_.destroy, doesn't run.
  if (library_.create) library_.create();
}

ProcessControllerServer::~ProcessControllerServer() {
  // An exception leaving a destructor would terminate the process, so a failing library end is
  // only logged.
  try {
    if (library_.destroy) library_.destroy();
  } catch (...) {
    log()->error("error in TransferLibrary::cleanup");
  }
}

std::vector<std::string> ProcessControllerServer::moduleNames() const { return names_; }

int ProcessControllerServer::createModules() {
  try {
    // The paths are read anew on each call, so a restarted set gets the values current at that
    // time.
    const ModuleContext context{currentAppBasePath(), getConfigPath()};
    for (const ModuleMaker& make : makers_) {
      CreatedModule created = make(context);
      // The pointer is taken before release() empties the unique_ptr; it is needed for the
      // registration below.
      IProcessModule* module = created.module.get();
      addModule(created.module.release());
      // Registered only after the module has an owner: if addModule throws, the container never
      // gets the pointer. A maker that returns no module is skipped without failing the set.
      if (module != nullptr && created.registerInContainer) created.registerInContainer();
    }
    return 0;
  } catch (const std::exception& e) {
    log()->error("failed to create modules: ", e.what());
  } catch (...) {
    log()->error("failed to create modules");
  }
  // Reached only through a catch. Nothing is rolled back here, so deleteModules remains the way to
  // clear a partly built set.
  return 1;
}

int ProcessControllerServer::deleteModules() {
  // Cleared before the base deletes the modules, so moduleNames doesn't list a module that is
  // already gone.
  names_.clear();
  return ProcessControllerBase::deleteModules();
}

void ProcessControllerServer::addModule(IProcessModule* module) {
  if (module == nullptr) return;
  // Owned from here on, even if recording the name fails.
  ProcessControllerBase::addModule(module);
  // The name is asked for once and stored, so moduleNames doesn't have to touch the modules.
  names_.push_back(module->getModuleName());
}

}  // namespace client
