/*
 * Drives a process's modules through their life cycle as a small state machine. The public phases
 * take the phase lock and hand a member-function step to runPhase, directly or through
 * runFromEither. runPhase checks the state, runs the step and commits or rolls back the state.
 * Most steps go through forEachModule, which turns a module's exception into a result of 1. The
 * vector of modules, the atomic state and the recursive lock are what the phases share, and
 * finalize chains the later phases to return to the beginning.
 */
#include "modules/ProcessControllerBase.h"

#include <exception>
#include <map>

#include "common/AppEnvironment.h"
#include "logging/Logger.h"
#include "modules/SystemReadyEvent.h"
#include "modules/base/ServiceContainer.h"

using State = ProcessControllerState;

ProcessControllerBase::ProcessControllerBase(const std::string& loggerName) : log_(logger::get_logger(loggerName)) {}

// The container is cleared first, so that it can no longer hand out a module while the modules are
// being destroyed.
ProcessControllerBase::~ProcessControllerBase() {
  ServiceContainer::clear();
  destroyModules();
}

// Takes a plain int because the state is stored as one; a number outside the table, such as 13,
// gives "<UNKNOWN>". A state added to the enum needs its name here too.
std::string ProcessControllerBase::stateToString(int state) {
  static const std::map<int, std::string> names = {
      {0, "NOT_INITIALIZED"}, {1, "CREATING"},    {2, "CREATED"},     {3, "INITIALIZING"}, {4, "INITIALIZED"},
      {5, "STARTING"},        {6, "STARTED"},     {7, "STOPPING"},    {8, "STOPPED"},      {9, "CLEANING_UP"},
      {10, "CLEANED_UP"},     {11, "DELETING"},   {12, "FINAL"}};
  auto found = names.find(state);
  return found == names.end() ? "<UNKNOWN>" : found->second;
}

fileops::FilePath ProcessControllerBase::getConfigPath() const {
  return AppEnvironment::create(currentAppBasePath_)->getConfigFile();
}

void ProcessControllerBase::setCurrentAppBasePath(const fileops::FilePath& path) { currentAppBasePath_ = path; }

void ProcessControllerBase::setState(State state) {
  if (log_->is_enabled(logger::trace)) log_->trace("state = ", stateToString(static_cast<int>(state)));
  state_.store(static_cast<int>(state));
}

// Callers hold the phase lock, so the state cannot change between the check and the transition. A
// skipped phase returns 0 just like a successful one, so callers that need to know the difference
// must look at the state.
int ProcessControllerBase::runPhase(State target, State expected, State intermediate, const char* stepName,
                                    Step step) {
  if (getState() != static_cast<int>(expected)) return 0;
  setState(intermediate);
  // Starts as failure, so a step that throws before returning a value takes the rollback path
  // below.
  int result = 1;
  try {
    // Calling through a member pointer still dispatches virtually, so a derived controller's
    // override of the step is what runs.
    result = (this->*step)();
  } catch (const std::exception& e) {
    // A step reports failure by its result; one that throws must not leave the state in between.
    if (log_->is_enabled(logger::error)) log_->error(stepName, " step threw: ", e.what());
  } catch (...) {
    if (log_->is_enabled(logger::error)) log_->error(stepName, " step threw: unknown exception");
  }
  if (result != 0) {
    if (log_->is_enabled(logger::error)) log_->error("failed to ", stepName, " modules");
    // Going back to the expected state lets the same phase be tried again.
    setState(expected);
  } else {
    setState(target);
  }
  return result;
}

// Passes on the state actually found as the expected one, so a failure returns to that state: a
// failed cleanup from STOPPED ends in STOPPED, not INITIALIZED.
int ProcessControllerBase::runFromEither(State first, State second, State intermediate, State target,
                                         const char* stepName, Step step) {
  const int state = getState();
  if (state == static_cast<int>(first)) return runPhase(target, first, intermediate, stepName, step);
  if (state == static_cast<int>(second)) return runPhase(target, second, intermediate, stepName, step);
  return 0;
}

// With three modules of which the second throws, stopAtFirstFailure true returns 1 without
// touching the third; false still visits the third and then returns 1.
int ProcessControllerBase::forEachModule(const char* phaseName, const ModuleOperation& operation,
                                         bool stopAtFirstFailure) {
  int result = 0;
  for (auto& module : modules_) {
    // The name is read before the operation, since the deleting pass empties the pointer.
    if (log_->is_enabled(logger::trace)) log_->trace(phaseName, " module: ", module->getModuleName());
    try {
      operation(module);
    } catch (const std::exception& e) {
      if (log_->is_enabled(logger::error))
        log_->error("operation failed for module ", module->getModuleName(), ": ", e.what());
      result = 1;
    } catch (...) {
      if (log_->is_enabled(logger::error))
        log_->error("operation failed for module ", module->getModuleName(), ": unknown exception");
      result = 1;
    }
    if (result != 0 && stopAtFirstFailure) return 1;
  }
  return result;
}

int ProcessControllerBase::initializeModules() {
  return forEachModule("initializing", [](std::unique_ptr<IProcessModule>& m) { m->initialize(); }, true);
}

int ProcessControllerBase::startModules() {
  return forEachModule("starting", [](std::unique_ptr<IProcessModule>& m) { m->start(); }, true);
}

int ProcessControllerBase::stopModules() {
  return forEachModule("stopping", [](std::unique_ptr<IProcessModule>& m) { m->stop(); }, false);
}

int ProcessControllerBase::cleanupModules() {
  return forEachModule("cleaning up", [](std::unique_ptr<IProcessModule>& m) { m->cleanup(); }, false);
}

void ProcessControllerBase::destroyModules() {
  forEachModule("deleting", [](std::unique_ptr<IProcessModule>& m) { m.reset(); }, false);
  // The pass above leaves null pointers in the vector; they must go, because a later pass would
  // dereference them.
  modules_.clear();
}

int ProcessControllerBase::deleteModules() {
  ServiceContainer::clear();
  destroyModules();
  return 0;
}

void ProcessControllerBase::addModule(IProcessModule* module) {
  // The order of these calls is the order in which every later phase visits the modules.
  if (module != nullptr) modules_.emplace_back(module);
}

int ProcessControllerBase::initialize() {
  if (log_->is_enabled(logger::debug)) log_->debug("initializing...");
  std::lock_guard<std::recursive_mutex> lock(phaseLock_);
  int result = runPhase(State::CREATED, State::NOT_INITIALIZED, State::CREATING, "create",
                        &ProcessControllerBase::createModules);
  // Creation that was skipped also gives 0, so a call made in CREATED, after a failed module
  // initialization, goes on to initialize the existing modules again from the first.
  if (result != 0) {
    if (log_->is_enabled(logger::error)) log_->error("Initialization failed");
    return result;
  }
  result = runPhase(State::INITIALIZED, State::CREATED, State::INITIALIZING, "initialize",
                    &ProcessControllerBase::initializeModules);
  if (result == 0 && log_->is_enabled(logger::debug)) log_->debug("Tessarin App Initialized");
  // Published before the lock is released: a start() on another thread waits until every ready
  // handler is queued.
  SystemReadyEvent::publish(SystemReadyEvent{});
  return result;
}

int ProcessControllerBase::start() {
  if (log_->is_enabled(logger::debug)) log_->debug("starting...");
  std::lock_guard<std::recursive_mutex> lock(phaseLock_);
  const int result =
      runPhase(State::STARTED, State::INITIALIZED, State::STARTING, "start", &ProcessControllerBase::startModules);
  if (result == 0 && log_->is_enabled(logger::info)) log_->info("Tessarin App Started");
  return result;
}

int ProcessControllerBase::stop() {
  if (log_->is_enabled(logger::debug)) log_->debug("stopping...");
  std::lock_guard<std::recursive_mutex> lock(phaseLock_);
  const int result =
      runPhase(State::STOPPED, State::STARTED, State::STOPPING, "stop", &ProcessControllerBase::stopModules);
  if (log_->is_enabled(logger::info)) log_->info("Tessarin App Stopped");
  return result;
}

int ProcessControllerBase::cleanup() {
  if (log_->is_enabled(logger::debug)) log_->debug("cleaning up...");
  std::lock_guard<std::recursive_mutex> lock(phaseLock_);
  const int result = runFromEither(State::INITIALIZED, State::STOPPED, State::CLEANING_UP, State::CLEANED_UP,
                                   "cleanup", &ProcessControllerBase::cleanupModules);
  if (log_->is_enabled(logger::trace)) log_->trace("ProcessControllerBase cleaned up");
  return result;
}

int ProcessControllerBase::finalize() {
  if (log_->is_enabled(logger::debug)) log_->debug("finalizing...");
  std::lock_guard<std::recursive_mutex> lock(phaseLock_);
  // stop and cleanup lock phaseLock_ again on this thread, which only a recursive mutex allows.
  // From INITIALIZED, stop is skipped with 0 and cleanup runs; from CREATED both are skipped and
  // only the deletion runs.
  int result = stop();
  // A failed stop ends the sequence here: the state is STARTED again and the modules are kept, so
  // finalize can be repeated.
  if (result == 0) result = cleanup();
  if (result == 0)
    result = runFromEither(State::CREATED, State::CLEANED_UP, State::DELETING, State::FINAL, "delete",
                           &ProcessControllerBase::deleteModules);
  // FINAL is only passed through; resetting it lets initialize create the modules anew.
  if (getState() == static_cast<int>(State::FINAL)) setState(State::NOT_INITIALIZED);
  if (log_->is_enabled(logger::debug)) log_->debug("Tessarin App Finalized");
  return result;
}
