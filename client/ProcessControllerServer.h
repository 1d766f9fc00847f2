#pragma once
// ProcessControllerServer: the transfer client's process controller. It creates the client's fixed
// module set in createModules, in order, registering each module in the ServiceContainer under its
// main interface, and keeps the transfer SDK library initialised for as long as it lives (once per
// process, across restarts: finalize deletes the modules, the next initialize makes a fresh set).
//
// The module set is a list of makers, each of which builds one module and says how to register it;
// the default list is the client's own (defaultModules), tests give others. createModules catches
// every exception: "failed to create modules: <what>" and 1; the modules made before the failure stay
// in the list and in the container. Runs on the main thread under the base's phase lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/ProcessControllerBase.h"
#include "modules/base/IProcessModule.h"

namespace client {

// One module of the set: the module, and how to enter it in the ServiceContainer (empty: not
// registered, module list only).
struct CreatedModule {
  std::unique_ptr<IProcessModule> module;
  std::function<void()> registerInContainer;
};

// What a maker may read of the controller.
struct ModuleContext {
  fileops::FilePath appBasePath;
  fileops::FilePath configPath;
};

using ModuleMaker = std::function<CreatedModule(const ModuleContext&)>;

// The transfer SDK library's start and end (tests count them).
struct TransferLibraryHooks {
  std::function<void()> create;
  std::function<void()> destroy;
};

// The client's modules in creation order, those that this build has.
std::vector<ModuleMaker> defaultModules();
TransferLibraryHooks defaultTransferLibrary();

class ProcessControllerServer : public ProcessControllerBase {
 public:
  explicit ProcessControllerServer(const std::string& programName, std::vector<ModuleMaker> modules = defaultModules(),
                                   TransferLibraryHooks library = defaultTransferLibrary());
  ~ProcessControllerServer() override;

  // The module names of the current set, in creation order (empty before initialize and after
  // finalize).
  std::vector<std::string> moduleNames() const;

 protected:
  int createModules() override;
  int deleteModules() override;
  void addModule(IProcessModule* module) override;

 private:
  std::vector<ModuleMaker> makers_;
  TransferLibraryHooks library_;
  std::vector<std::string> names_;
};

}  // namespace client
