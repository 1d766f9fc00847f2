#pragma once
// WatchdogApp: the watchdog program's application object. It follows the transfers that the web page
// started (TransferTracker, over the local link to the transfer client) and restarts the whole desktop
// application through the launcher ("TessarinApp.exe" of its own folder, argument "--autoRestart"):
//
// - maintenance: once a fresh read of the configuration file finds an Auto Delivery token (it is read
//   again every "check-ad-config-sec" seconds until then), the restart is due "auto-restart-after-hrs"
//   hours later. Then, when no API transfer runs, "maintenance_shutdown" goes to the client; otherwise
//   the watchdog waits for the last API transfer to end and 30 seconds more (a transfer that starts
//   meanwhile sends it back to waiting). Three seconds after the answer (any status, or the command's
//   "timeout" after "rest-call-timeout" seconds) it starts the launcher and exits. Without a token no
//   maintenance restart ever happens.
// - link lost: when the open link to the client closes at any other time (idle, or waiting for
//   transfers), the launcher is started at once and the watchdog exits.
// - quit: a "system_status" "shut_down" frame ends the watchdog without starting anything, also when
//   the link closes right after it.
// - no client: every kClientLookSeconds seconds, while no maintenance step is under way, the watchdog
//   looks whether a transfer client of its installation runs (a process of this user whose program
//   file is the folder's client program), whether or not a link was ever established: a client that
//   died before its first link would otherwise never be restarted. When a look finds none, a second
//   look kClientConfirmSeconds later (time for a quit frame of a client that has just ended to be
//   delivered) decides: still none, "No TessarinClient of this installation runs" and the restart
//   (step 5) follows.
// - a launcher that cannot be started: the failure is logged ("Failed to launch TessarinApp. <why>.
//   Trying again in 3 seconds") and step 5 runs again kLaunchRetrySeconds later, until a start
//   succeeds or the watchdog is stopped or told to quit; a failed start never ends the watchdog, which
//   would leave nothing to watch.
//
// Maintenance states, one step at a time under the state mutex (Idle 0, CheckTransfers 1,
// WaitForTransfers 2, RequestShutdown 3, WaitForProcesses 4, RestartApp 5):
//   1  no API transfer: 3, else 2
//   2  API transfers: wait for the tracker's all-finished callback (then 2 again); none: the 30-second
//      grace task (then 1)
//   3  API transfers: 2; none: send "maintenance_shutdown" (its answer: 4)
//   4  the 3-second task (then 5)
//   5  start the launcher, then exit (a failure: logged, step 5 again later)
//
// The shutting-down flag freezes everything: it is set by stop, by a quit frame (on the link's delivery
// worker, before anything else can happen) and once step 5 has started the launcher; every step,
// restart-timer step, look and link callback that finds it set writes only "shutting down. No need to
// change state".
//
// Ownership and threads: the object is held by std::shared_ptr (init refuses one that is not). Every
// callback (scheduled tasks on threads of their own, the tracker's callback thread, the command
// channel's reply thread, the link's delivery worker) holds it weakly and keeps it alive while it runs,
// so one that ends after stop, or after the owner let go, touches nothing released. The steps, the
// restart-timer steps and the flag share the state mutex; nothing called under it waits for a thread
// that could be waiting for it (the exit callback must only signal). stop may be called more than
// once and from any thread but one of the link; calls are serialised, and a later one finds the members
// released and writes only its two debug lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/FilePath.h"
#include "common/ProgramNames.h"
#include "logging/Logger.h"
#include "logging/files/LogDelegate.h"

class AppEnvironment;
class CommandResponse;
class IProcessManipulator;
class JsonConfig;
class TaskScheduler;
class TransferTracker;
class WSWatchdogMessageDispatcher;
class WatchdogRemoteCmdChannel;

class WatchdogApp : public std::enable_shared_from_this<WatchdogApp> {
 public:
  // The restart timer: 0 until Auto Delivery is found configured, then 1 for good.
  enum RestartTimerState : std::int32_t { WaitingForAutoDelivery = 0, RestartArmed = 1 };
  enum MaintenanceState : std::int32_t {
    Idle = 0,
    CheckTransfers = 1,
    WaitForTransfers = 2,
    RequestShutdown = 3,
    WaitForProcesses = 4,
    RestartApp = 5,
  };

  // What tests change; the program uses the defaults.
  struct Options {
    // How long one second of every delay lasts: scheduled tasks and the command time-out.
    std::chrono::milliseconds secondLength{1000};
    // The link's pause between two looks and before a retry.
    std::chrono::milliseconds linkRetryPause{3000};
    // The file names of the programs in the folder (the launcher it starts, the client it looks for).
    ProgramNames programs;
    // Whether a transfer client of this installation runs; empty: WinProcessFinder of the folder (this
    // user's process of the folder's client program).
    std::function<bool()> clientRuns;
  };

  static constexpr std::uint32_t kGraceSeconds = 30;
  static constexpr std::uint32_t kProcessWaitSeconds = 3;
  static constexpr std::uint32_t kClientLookSeconds = 3;
  static constexpr std::uint32_t kClientConfirmSeconds = 1;
  static constexpr std::uint32_t kLaunchRetrySeconds = 3;
  static constexpr const char* kRestartArguments = "--autoRestart";

  WatchdogApp();
  explicit WatchdogApp(Options options);
  // stop, then the members go.
  virtual ~WatchdogApp();
  WatchdogApp(const WatchdogApp&) = delete;
  WatchdogApp& operator=(const WatchdogApp&) = delete;

  // Builds every member on the executable folder: the process starter, the folder layout, the log
  // ("Logs/TessarinWatchdog.log"), the configuration, the scheduler, the link (dispatcher with its
  // connector), the tracker and the command channel. Nothing connects yet. Exceptions pass to the
  // caller.
  void init(const fileops::FilePath& executableFolder);
  // Keeps the exit callback, starts the scheduler and the link, runs the first Auto Delivery check;
  // returns at once.
  void run(std::function<void()> exitCallback);
  void stop();
  // Calls the exit callback; without one, an error line and std::logic_error.
  void exit();

  // A new configuration on the folder's configuration file, not yet loaded.
  virtual std::shared_ptr<JsonConfig> createConfig();

  // One step of the restart timer.
  void armRestartTimer();
  // Stores the state and runs the steps that follow, under the state mutex.
  void setMaintenanceState(std::int32_t state);

  // The link's callbacks and the command's answer.
  void onClientConnectionClosed();
  void onAppQuit();
  void onMaintenanceShutdownReply(const std::shared_ptr<CommandResponse>& response);
  void onAllTransfersFinished();
  // One look for the installation's client, as above.
  void lookForClient();

  const std::shared_ptr<TransferTracker>& tracker() const { return tracker_; }

 private:
  LoggerPtr initLogging();
  // Runs steps until one waits; the state mutex is held.
  void advanceMaintenance();
  // False (with the debug line) once the shutting-down flag is set; the state mutex is held.
  bool mayChangeState() const;
  void sendMaintenanceShutdown();
  void startApp();
  // `work` on the object, if it still exists, for a callback that may outlive it.
  std::function<void()> whileAlive(void (WatchdogApp::*work)());
  // A task that enters `state`, the same way.
  std::function<void()> stateTask(std::int32_t state);

  const Options options_;
  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<IProcessManipulator> manipulator_;
  LogDelegate logDelegate_;
  LoggerPtr log_;
  std::shared_ptr<JsonConfig> config_;
  std::shared_ptr<TaskScheduler> scheduler_;
  std::shared_ptr<WSWatchdogMessageDispatcher> dispatcher_;
  std::shared_ptr<TransferTracker> tracker_;
  std::shared_ptr<WatchdogRemoteCmdChannel> channel_;
  std::function<void()> exitCb_;
  // The three kept task ids, the two states and the flag's changes: under the state mutex.
  std::string adCheckTaskId_;
  std::string restartTaskId_;
  std::string waitTaskId_;
  std::string lookTaskId_;
  std::function<bool()> clientRuns_;
  // Looks in a row that found no client.
  int missedLooks_ = 0;
  std::atomic<bool> shuttingDown_{false};
  // Set by stop and a quit: a launcher start that failed is then not tried again.
  std::atomic<bool> ending_{false};
  std::int32_t restartTimerState_ = WaitingForAutoDelivery;
  std::int32_t maintenanceState_ = Idle;
  mutable std::mutex stateMutex_;
  std::mutex stopMutex_;
};
