#pragma once
// SystemCommandClientController: ends the transfer client on request. Answers two remote commands:
//
// "shutdown" (from the user process): "error" while the transfer manager holds a transfer (the client
// goes on); otherwise every "TessarinWatchdog" session gets a "system_status" frame "shut_down", the
// requester gets "ok", and the Shutdown system command is published.
//
// "maintenance_shutdown" (from the watchdog): forwarded to the user process with the same command id;
// when its answer (or the channel's "timeout") arrives, every running transfer is cancelled and the
// client waits for "All transfers completed" (user command 26) from the transfer manager. Then the
// watchdog gets the user process's answer (sessname "TessarinWatchdog", status as the user process
// gave it) and Shutdown is published. The wait has a limit of its own (drainLimit, 2 minutes by
// default): a transfer that never ends does not hold the watchdog's answer for ever; at the limit the
// answer goes out and Shutdown is published all the same (the transfers were asked to cancel).
// A second "maintenance_shutdown" while one is under way is not forwarded again: it is answered once,
// with the same answer, when the first completes; Shutdown is published once.
//
// start registers the two commands; stop removes them, drops a pending wait (its answer is then never
// sent) and joins the limit's thread. Each drain has a limit thread of its own, which ends with its
// drain: one that is still waking up when the next maintenance shutdown begins leaves at once, and
// never answers or holds the next one. Handlers run on the channel's and the notifier's threads; the
// maintenance state is guarded by one mutex, never held while calling out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"

class CommandRequest;
class CommandResponse;
namespace logger {
class logger;
}

namespace client {

class SystemCommandClientController : public IProcessModule {
 public:
  static constexpr std::chrono::milliseconds defaultDrainLimit{std::chrono::minutes(2)};

  explicit SystemCommandClientController(std::chrono::milliseconds drainLimit = defaultDrainLimit);
  ~SystemCommandClientController() override;

  std::string getModuleName() override { return "SystemCommandClientController"; }
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override {}

  virtual void onShutdownRequest(const std::shared_ptr<CommandRequest>& request);
  virtual void registerCommandHandlers();
  virtual void unregisterCommandHandlers();

  void onMaintenanceShutdownRequest(const std::shared_ptr<CommandRequest>& request);
  void onMaintenanceShutdownResponse(const std::shared_ptr<CommandResponse>& response);
  void onAllTransfersCompleted(UserCommandMessage& message);
  void sendShutdownStatus();

 private:
  // Answers the watchdog (the user's response and one per further request) and publishes Shutdown,
  // once per maintenance shutdown; with a round other than 0, only when that round is still draining.
  void finishMaintenance(const char* reason, std::uint64_t round = 0);
  void waitForDrainLimit(std::uint64_t round);
  void publishShutdown();

  std::shared_ptr<logger::logger> log_;
  const std::chrono::milliseconds drainLimit_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool forwarding_ = false;  // a maintenance shutdown is under way
  bool draining_ = false;    // the user's answer came; waiting for the transfers to end
  std::uint64_t drainRound_ = 0;  // counts the drains begun; a limit thread belongs to one
  bool stopped_ = false;
  std::shared_ptr<CommandResponse> userResponse_;
  std::vector<std::shared_ptr<CommandRequest>> furtherRequests_;
  std::optional<SubscriptionId> completionSubscription_;
  std::thread limitThread_;
};

}  // namespace client
