#pragma once
// The base of every process controller: creates the process's modules (createModules of the derived
// controller), walks them through initialize, start, stop and cleanup in creation order, and deletes
// them. Each phase is guarded by the state it expects; in any other state it changes nothing and
// returns 0. Phases return 0 for success and 1 for failure.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/FilePath.h"
#include "modules/base/IProcessModule.h"

namespace logger {
class logger;
}

enum class ProcessControllerState : int {
  NOT_INITIALIZED = 0,
  CREATING = 1,
  CREATED = 2,
  INITIALIZING = 3,
  INITIALIZED = 4,
  STARTING = 5,
  STARTED = 6,
  STOPPING = 7,
  STOPPED = 8,
  CLEANING_UP = 9,
  CLEANED_UP = 10,
  DELETING = 11,
  FINAL = 12,
};

class ProcessControllerBase {
 public:
  explicit ProcessControllerBase(const std::string& loggerName);
  ProcessControllerBase(const ProcessControllerBase&) = delete;
  ProcessControllerBase& operator=(const ProcessControllerBase&) = delete;
  // Clears the ServiceContainer and destroys the modules still held, without stopping them.
  virtual ~ProcessControllerBase();

  // NOT_INITIALIZED -> CREATED -> INITIALIZED; then publishes SystemReadyEvent (which throws
  // std::logic_error when the shared task pool does not run), still under the phase lock, so no
  // start() runs before the ready handlers are queued. A failed creation publishes nothing.
  virtual int initialize();
  virtual int start();    // INITIALIZED -> STARTED
  virtual int stop();     // STARTED -> STOPPED
  virtual int cleanup();  // INITIALIZED or STOPPED -> CLEANED_UP
  // From any state back to NOT_INITIALIZED with no modules: stop, cleanup, then delete.
  virtual int finalize();

  int getState() const { return state_.load(); }
  static std::string stateToString(int state);

  // The configuration file of the folder layout on the base folder.
  fileops::FilePath getConfigPath() const;
  // The application's base folder for the modules; set it before initialize.
  void setCurrentAppBasePath(const fileops::FilePath& path);

 protected:
  // Constructs the modules in their fixed order: addModule each and register it in the
  // ServiceContainer under its interface type. Catches every exception itself; 0 or 1.
  virtual int createModules() = 0;
  virtual int initializeModules();  // stops at the first failing module
  virtual int startModules();       // stops at the first failing module
  virtual int stopModules();        // visits every module
  virtual int cleanupModules();     // visits every module
  // Clears the ServiceContainer and destroys every module in creation order.
  virtual int deleteModules();
  // Appends a module; the controller takes ownership. A null pointer is ignored.
  virtual void addModule(IProcessModule* module);

  const fileops::FilePath& currentAppBasePath() const { return currentAppBasePath_; }
  // The recursive lock each phase holds for its whole run; a derived controller takes it for work of
  // its own that must not interleave with a phase.
  std::recursive_mutex& phaseLock() { return phaseLock_; }
  const std::shared_ptr<logger::logger>& log() const { return log_; }

 private:
  using Step = int (ProcessControllerBase::*)();
  using ModuleOperation = std::function<void(std::unique_ptr<IProcessModule>&)>;

  int runPhase(ProcessControllerState target, ProcessControllerState expected, ProcessControllerState intermediate,
               const char* stepName, Step step);
  int forEachModule(const char* phaseName, const ModuleOperation& operation, bool stopAtFirstFailure);
  // Runs the cleanup or delete step from either of two accepted states.
  int runFromEither(ProcessControllerState first, ProcessControllerState second, ProcessControllerState intermediate,
                    ProcessControllerState target, const char* stepName, Step step);
  void setState(ProcessControllerState state);
  void destroyModules();

  std::shared_ptr<logger::logger> log_;
  fileops::FilePath currentAppBasePath_;
  std::vector<std::unique_ptr<IProcessModule>> modules_;
  std::atomic<int> state_{static_cast<int>(ProcessControllerState::NOT_INITIALIZED)};
  std::recursive_mutex phaseLock_;
};
