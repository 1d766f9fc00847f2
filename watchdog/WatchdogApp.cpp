/*
 * Runs a small state machine that decides when to restart the desktop application, fed by
 * scheduled tasks, the link to the client and the transfer tracker. init builds and wires the
 * parts, run starts them and stop takes them down, in that order. A trigger takes stateMutex_,
 * sets or checks maintenanceState_ and lets advanceMaintenance step on until it must wait for a
 * task, a reply or a tracker callback. A successful launch and a quit both end in exit, which
 * calls the owner's callback.
 */
#include "watchdog/WatchdogApp.h"

#include <exception>
#include <limits>
#include <stdexcept>

#include "common/AppEnvironment.h"
#include "common/VersionCheckerWin.h"
#include "common/WinProcessFinder.h"
#include "common/WinProcessManipulator.h"
#include "config/JsonConfig.h"
#include "modules/Command.h"
#include "modules/TaskScheduler.h"
#include "watchdog/TransferTracker.h"
#include "watchdog/WSWatchdogMessageDispatcher.h"
#include "watchdog/WatchdogRemoteCmdChannel.h"

namespace {

const char kProgramName[] = "TessarinWatchdog";

// Clamps instead of casting, because a cast would wrap: -5 gives 0, and 5000000000 gives
// 4294967295 rather than 705032704.
std::uint32_t delaySeconds(std::int64_t seconds) {
  if (seconds < 0) return 0;
  constexpr std::int64_t largest = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(seconds > largest ? largest : seconds);
}

}  // namespace

WatchdogApp::WatchdogApp() : WatchdogApp(Options()) {}

WatchdogApp::WatchdogApp(Options options) : options_(std::move(options)), logDelegate_(kProgramName) {}

WatchdogApp::~WatchdogApp() { stop(); }

// A strong capture would let members such as the dispatcher keep their own owner alive through the
// callbacks they hold, and the destructor's stop would then not run.
std::function<void()> WatchdogApp::whileAlive(void (WatchdogApp::*work)()) {
  return [weak = weak_from_this(), work] {
    if (const std::shared_ptr<WatchdogApp> self = weak.lock()) ((*self).*work)();
  };
}

std::function<void()> WatchdogApp::stateTask(std::int32_t state) {
  return [weak = weak_from_this(), state] {
    if (const std::shared_ptr<WatchdogApp> self = weak.lock()) self->setMaintenanceState(state);
  };
}

void WatchdogApp::init(const fileops::FilePath& executableFolder) {
  // Without a shared owner weak_from_this is empty, and every callback made by whileAlive or
  // stateTask would silently do nothing.
  if (weak_from_this().expired()) throw std::logic_error("WatchdogApp must be held by a std::shared_ptr");
  manipulator_ = std::make_shared<WinProcessManipulator>(executableFolder, options_.programs);
  // The order from here on follows the dependencies: the log and the configuration take their
  // paths from environment_, and the channel is built on the dispatcher, which gets it back last,
  // once it has been started.
  environment_ = AppEnvironment::create(executableFolder);
  log_ = initLogging();
  clientRuns_ = options_.clientRuns;
  if (!clientRuns_) {
    // The installation's own client: this user's process of the client file in this folder. A table
    // that cannot be read counts as no client.
    clientRuns_ = [folder = executableFolder, name = fileops::FilePath(options_.programs.client)] {
      try {
        return WinProcessFinder(folder).isRunning(name);
      } catch (const std::exception&) {
        return false;
      }
    };
  }

  config_ = createConfig();
  config_->initialize();

  scheduler_ = std::make_shared<TaskScheduler>(options_.secondLength);
  scheduler_->initialize();

  dispatcher_ = std::make_shared<WSWatchdogMessageDispatcher>(environment_);
  dispatcher_->connector()->setRetryPause(options_.linkRetryPause);
  dispatcher_->configure(config_->getApiPort(), config_->getAnalyticsUrl());
  dispatcher_->setLinkClosedCallback(whileAlive(&WatchdogApp::onClientConnectionClosed));
  dispatcher_->setQuitCallback(whileAlive(&WatchdogApp::onAppQuit));

  tracker_ = std::make_shared<TransferTracker>();
  dispatcher_->setTransferEventHandler(tracker_);

  channel_ = std::make_shared<WatchdogRemoteCmdChannel>(dispatcher_, config_->getRestCallTimeout(),
                                                        options_.secondLength);
  channel_->initialize();
  channel_->start();
  dispatcher_->setCommandChannel(channel_);
}

LoggerPtr WatchdogApp::initLogging() {
  logDelegate_.startLog(environment_->getLogRootPath(), environment_->getLogsFolderName(), std::string());
  LoggerPtr log = logger::get_logger("WatchdogApp");
  if (log->is_enabled(logger::info))
    log->info("Started TessarinWatchdog, version: ", VersionCheckerWin().getCurrentVersion());
  return log;
}

// Gives a new object on each call, so that armRestartTimer can read the file as it is now without
// touching config_.
std::shared_ptr<JsonConfig> WatchdogApp::createConfig() {
  return std::make_shared<JsonConfig>(environment_->getConfigFile());
}

void WatchdogApp::run(std::function<void()> exitCallback) {
  // Stored before anything starts, since a task or a link callback may soon reach exit, which
  // throws when it has no callback.
  exitCb_ = std::move(exitCallback);
  scheduler_->start();
  dispatcher_->start();
  if (config_->getTokens().empty() && log_->is_enabled(logger::info))
    log_->info("Auto Delivery is not yet configured. Checking again every ", config_->getCheckAdConfigSec(),
               " seconds");
  // Takes the non-recursive state mutex itself, so it must stay outside the locked block below.
  armRestartTimer();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The link is already running, so a quit or a stop may have come first. Under the mutex,
    // either the flag is seen here or stop finds the new id in lookTaskId_ and cancels it.
    if (mayChangeState()) lookTaskId_ = scheduler_->schedule(kClientLookSeconds, whileAlive(&WatchdogApp::lookForClient));
  }
}

// Each look schedules the next. With no client, the first miss sets missedLooks_ to 1 and the next
// look comes after 1 second; a second miss makes it 2 and starts the restart. A client found in
// between resets the count to 0 and the pause to 3 seconds.
void WatchdogApp::lookForClient() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!mayChangeState()) return;
  // A maintenance step under way ends the client on purpose and restarts the application itself.
  if (maintenanceState_ != Idle || clientRuns_()) {
    missedLooks_ = 0;
  } else if (++missedLooks_ >= 2) {
    if (log_->is_enabled(logger::info)) log_->info("No TessarinClient of this installation runs");
    missedLooks_ = 0;
    maintenanceState_ = RestartApp;
    advanceMaintenance();
    // After a successful start the flag is set and the looks end here. After a failed one they go
    // on, but the state is still RestartApp, so they count no misses and the launch retry stays in
    // charge.
    if (!mayChangeState()) return;
  }
  const std::uint32_t delay = missedLooks_ > 0 ? kClientConfirmSeconds : kClientLookSeconds;
  lookTaskId_ = scheduler_->schedule(delay, whileAlive(&WatchdogApp::lookForClient));
}

// stop raises the flag under the state mutex before it resets any member. A caller that holds the
// mutex and gets true may therefore use scheduler_, dispatcher_ and channel_ until it lets go.
bool WatchdogApp::mayChangeState() const {
  if (!shuttingDown_.load()) return true;
  if (log_->is_enabled(logger::debug)) log_->debug("shutting down. No need to change state");
  return false;
}

// Finding a token moves straight on to RestartArmed in the same call; otherwise the method
// schedules itself again. The restart is thus armed once, because no further check is scheduled
// after that.
void WatchdogApp::armRestartTimer() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  for (;;) {
    if (!mayChangeState()) return;
    switch (restartTimerState_) {
      case WaitingForAutoDelivery: {
        const std::shared_ptr<JsonConfig> fresh = createConfig();
        if (fresh->load() && !fresh->getTokens().empty()) {
          restartTimerState_ = RestartArmed;
          continue;
        }
        adCheckTaskId_ =
            scheduler_->schedule(config_->getCheckAdConfigSec(), whileAlive(&WatchdogApp::armRestartTimer));
        return;
      }
      case RestartArmed: {
        // Asked of config_, the object built by init, not of the fresh one that found the token.
        const std::int64_t seconds = config_->getAutoRestartAfterSecs();
        if (log_->is_enabled(logger::info))
          log_->info("Auto Delivery is configured. Setting app restart timer for ", seconds, " seconds");
        restartTaskId_ = scheduler_->schedule(delaySeconds(seconds), stateTask(CheckTransfers));
        return;
      }
      default:
        return;
    }
  }
}

void WatchdogApp::setMaintenanceState(std::int32_t state) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  maintenanceState_ = state;
  advanceMaintenance();
}

// With one transfer running, CheckTransfers sees a count of 1 and goes to WaitForTransfers, which
// registers the callback and returns. When the transfer ends, the same state finds 0 and schedules
// the grace task; that task enters CheckTransfers again, which now passes to RequestShutdown.
void WatchdogApp::advanceMaintenance() {
  for (;;) {
    if (!mayChangeState()) return;
    // Read anew on each turn, so a transfer that began after CheckTransfers saw none is still
    // noticed in RequestShutdown.
    const std::int32_t count = tracker_->apiTransferCount();
    switch (maintenanceState_) {
      case CheckTransfers:
        maintenanceState_ = count < 1 ? RequestShutdown : WaitForTransfers;
        continue;
      case WaitForTransfers:
        // Registered before the count is read again: the last transfer may end in between, and its
        // finish then finds the callback (the tracker calls it only at a finish).
        tracker_->setAllFinishedCallback(whileAlive(&WatchdogApp::onAllTransfersFinished));
        if (tracker_->apiTransferCount() >= 1) {
          if (log_->is_enabled(logger::info))
            log_->info("Waiting for interactive transfers to finish before restarting the TessarinApp");
          return;
        }
        tracker_->clearAllFinishedCallback();
        if (log_->is_enabled(logger::info))
          log_->info("All interactive transfers are finishing. Waiting another ", kGraceSeconds, " seconds");
        scheduler_->cancel(waitTaskId_);  // one grace period at a time
        // The state stays WaitForTransfers during the grace period; only the task moves it on.
        waitTaskId_ = scheduler_->schedule(kGraceSeconds, stateTask(CheckTransfers));
        return;
      case RequestShutdown:
        if (count >= 1) {
          maintenanceState_ = WaitForTransfers;
          continue;
        }
        sendMaintenanceShutdown();
        return;
      case WaitForProcesses:
        if (log_->is_enabled(logger::info))
          log_->info("Waiting ", kProcessWaitSeconds, " seconds for processes to finish shutting down");
        waitTaskId_ = scheduler_->schedule(kProcessWaitSeconds, stateTask(RestartApp));
        return;
      case RestartApp:
        startApp();
        return;
      default:
        return;
    }
  }
}

void WatchdogApp::sendMaintenanceShutdown() {
  if (log_->is_enabled(logger::info)) log_->info("Performing maintenance restart on Tessarin App processes");
  // The client stops after its answer: that close is the restart's own, never a lost link.
  dispatcher_->clearLinkClosedCallback();
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(CommandNames::MAINTENANCE_SHUTDOWN);
  // The reply enters setMaintenanceState, which locks the state mutex held here. It must therefore
  // arrive on another thread, never from inside sendRequest.
  channel_->sendRequest(request, [weak = weak_from_this()](std::shared_ptr<CommandResponse> response) {
    if (const auto self = weak.lock()) self->onMaintenanceShutdownReply(response);
  });
}

void WatchdogApp::startApp() {
  if (log_->is_enabled(logger::info)) log_->info("Starting TessarinApp and shutting down self");
  // Whatever follows (a close, a late task) starts nothing more: the program is ending.
  shuttingDown_.store(true);
  try {
    manipulator_->launchApp(kRestartArguments);
  } catch (const std::exception& e) {
    // A stop or a quit that came meanwhile has the last word; otherwise the watchdog stays, as
    // nothing else would start the application again.
    if (ending_.load()) return;
    shuttingDown_.store(false);
    if (log_->is_enabled(logger::error))
      log_->error("Failed to launch TessarinApp. ", e.what(), ". Trying again in ", kLaunchRetrySeconds, " seconds");
    maintenanceState_ = RestartApp;
    // If the link closed during a grace period, that task is still pending under this id. Left
    // alone, it would put the state back to CheckTransfers, and its id would be lost to stop.
    scheduler_->cancel(waitTaskId_);
    waitTaskId_ = scheduler_->schedule(kLaunchRetrySeconds, stateTask(RestartApp));
    return;
  }
  // Outside the try block, so an exception from exit is not taken for a failed launch.
  exit();
}

// The response decides nothing: a null one or any status leads to WaitForProcesses, and only the
// debug line looks at it.
void WatchdogApp::onMaintenanceShutdownReply(const std::shared_ptr<CommandResponse>& response) {
  if (log_->is_enabled(logger::debug))
    log_->debug("got reply for MAINTENANCE_SHUTDOWN command: ", response ? response->getStatus() : std::string());
  setMaintenanceState(WaitForProcesses);
}

void WatchdogApp::onAllTransfersFinished() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!mayChangeState()) return;
  tracker_->clearAllFinishedCallback();
  // A callback from a finish that raced its registration comes after the state has moved on.
  if (maintenanceState_ != WaitForTransfers) return;
  advanceMaintenance();
}

// Restarts without asking the tracker for running transfers.
void WatchdogApp::onClientConnectionClosed() {
  if (log_->is_enabled(logger::info)) log_->info("Detected TessarinClient websocket connection closed");
  std::lock_guard<std::mutex> lock(stateMutex_);
  maintenanceState_ = RestartApp;
  advanceMaintenance();
}

void WatchdogApp::onAppQuit() {
  if (log_->is_enabled(logger::info)) log_->info("Got quit event from the Tessarin App. Shutting down");
  {
    // Waits for a step under way, such as a launch, and is released before exit is called.
    std::lock_guard<std::mutex> lock(stateMutex_);
    ending_.store(true);
    shuttingDown_.store(true);
  }
  exit();
}

// startApp calls this with the state mutex held, so a callback that called stop directly would
// deadlock.
void WatchdogApp::exit() {
  if (exitCb_) {
    exitCb_();
    return;
  }
  if (log_->is_enabled(logger::error)) log_->error("Logic error. Cannot shut down gracefully. Throwing exception");
  throw std::logic_error(
      "_exitCb is null. Cannot exit gracefully, so the process will exit by throwing this exception");
}

// The null checks let the destructor call this on an object whose init failed or never ran.
void WatchdogApp::stop() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  if (log_ && log_->is_enabled(logger::debug)) log_->debug("stopping ...");
  std::string tasks[4];
  {
    // Waits for a step under way; every later one sees the flag and touches no member.
    std::lock_guard<std::mutex> lock(stateMutex_);
    ending_.store(true);
    shuttingDown_.store(true);
    tasks[0] = adCheckTaskId_;
    tasks[1] = restartTaskId_;
    tasks[2] = waitTaskId_;
    tasks[3] = lookTaskId_;
  }
  if (scheduler_) {
    // Done with the state mutex released, so that a task waiting for it can finish, see the flag
    // and return.
    for (const std::string& id : tasks) scheduler_->cancel(id);
    scheduler_->stop();
    scheduler_.reset();
  }
  if (dispatcher_) {
    // The callbacks go before the dispatcher stops, so that closing the link here is not reported
    // as a lost client.
    dispatcher_->clearLinkClosedCallback();
    dispatcher_->clearQuitCallback();
    dispatcher_->clearTransferEventHandler();
    dispatcher_->clearCommandChannel();
    dispatcher_->stop();
    dispatcher_.reset();
  }
  // The tracker is kept and only loses its callback, so tracker() stays valid after stop.
  if (tracker_) tracker_->clearAllFinishedCallback();
  if (channel_) {
    channel_->stop();
    channel_.reset();
  }
  if (log_ && log_->is_enabled(logger::debug)) log_->debug("stopped");
}
