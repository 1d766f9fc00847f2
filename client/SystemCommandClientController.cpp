/*
 * Handles two remote commands that end the client. A plain shutdown is refused while transfers
 * exist; a maintenance shutdown is forwarded over the channel, its response held back while the
 * transfers are cancelled, and released when they are done or a time limit passes. Under mutex_,
 * forwarding_ spans the time from the first request to the final answer, draining_ the part after
 * the response came, and drainRound_ tells one drain from the next. Calls to other modules are
 * made without the lock, since they may call back into this class.
 */
#include "client/SystemCommandClientController.h"

#include <json/value.h>

#include "client/ITransferManager.h"
#include "logging/Logger.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/ISessionController.h"
#include "modules/ISystemEventBroker.h"
#include "modules/JsonConverter.h"
#include "modules/SystemCommand.h"
#include "modules/SystemStatusEvent.h"
#include "modules/base/ServiceContainer.h"

namespace client {

namespace {

const char* const shutdownName = "shutdown";
const char* const maintenanceName = "maintenance_shutdown";
const char* const watchdogName = "TessarinWatchdog";

IRemoteCmdChannel* channel() { return ServiceContainer::resolve<IRemoteCmdChannel>(); }

}  // namespace

SystemCommandClientController::SystemCommandClientController(std::chrono::milliseconds drainLimit)
    : log_(logger::get_logger("SystemCommandClientController")), drainLimit_(drainLimit) {}

// Wakes and joins the limit thread, because destroying a joinable std::thread terminates the
// process.
SystemCommandClientController::~SystemCommandClientController() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (limitThread_.joinable()) limitThread_.join();
}

void SystemCommandClientController::start() {
  {
    // Clears the mark of an earlier stop before the handlers are in place, so that a command
    // arriving at once isn't treated as stopped.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
  }
  registerCommandHandlers();
}

void SystemCommandClientController::stop() {
  // Handlers go first, so that no new command starts work while the rest is taken down.
  unregisterCommandHandlers();
  std::optional<SubscriptionId> subscription;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // Whoever swaps the id out under the lock does the unsubscribing; stop and finishMaintenance
    // can therefore not both do it.
    subscription.swap(completionSubscription_);
  }
  changed_.notify_all();
  if (subscription) ServiceContainer::resolve<IEventNotifier>()->unsubscribe(*subscription);
  // Joined without the lock, which the limit thread needs in order to wake and see stopped_.
  if (limitThread_.joinable()) limitThread_.join();
}

void SystemCommandClientController::registerCommandHandlers() {
  channel()->registerCommandHandler(shutdownName,
                                    [this](std::shared_ptr<CommandRequest> request) { onShutdownRequest(request); });
  channel()->registerCommandHandler(maintenanceName, [this](std::shared_ptr<CommandRequest> request) {
    onMaintenanceShutdownRequest(request);
  });
}

void SystemCommandClientController::unregisterCommandHandlers() {
  channel()->unregisterCommandHandler(shutdownName);
  channel()->unregisterCommandHandler(maintenanceName);
}

void SystemCommandClientController::onShutdownRequest(const std::shared_ptr<CommandRequest>& request) {
  auto response = std::make_shared<CommandResponse>(request);
  // With transfers present the sender gets ERROR and nothing else happens: no status to the
  // watchdog and no shutdown event.
  if (ServiceContainer::resolve<ITransferManager>()->hasTransfers()) {
    response->setStatus(CommandStatus::ERROR);
    channel()->sendResponse(response);
    return;
  }
  // The watchdog is told and the sender answered before the shutdown is published, while the
  // channel is still in use by a running client.
  sendShutdownStatus();
  response->setStatus(CommandStatus::OK);
  channel()->sendResponse(response);
  publishShutdown();
}

// Failures are logged only, so the shutdown goes on even when no watchdog session is open or a
// send fails.
void SystemCommandClientController::sendShutdownStatus() {
  const auto sessions = ServiceContainer::resolve<ISessionController>()->findSessionsByName(watchdogName);
  if (sessions.empty()) {
    log_->error("Cannot send shutdown command to \"", watchdogName, "\" sessions. No open sessions available.");
    return;
  }
  Json::Value frame;
  JsonConverter<SystemStatusEvent>().format(SystemStatusEvent("shut_down"), frame);
  for (const auto& session : sessions) {
    const std::string id = session->id().toString();
    if (session->send(frame)) {
      if (log_->is_enabled(logger::trace))
        log_->trace("sent shutdown command to session with name \"", watchdogName, "\", id \"", id, "\"");
    } else {
      log_->error("Failed to send shutdown command to session with name \"", watchdogName, "\", id \"", id, "\"");
    }
  }
}

void SystemCommandClientController::onMaintenanceShutdownRequest(const std::shared_ptr<CommandRequest>& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One request is forwarded at a time. Of three that arrive together, the first goes out and
    // the other two wait in furtherRequests_.
    if (forwarding_) {
      // Answered with the first one's answer when it completes.
      furtherRequests_.push_back(request);
      return;
    }
    // Set under the same lock as the test, so two simultaneous requests can't both be forwarded.
    forwarding_ = true;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("forwarding MAINTENANCE_SHUTDOWN command request");
  channel()->sendRequest(request, [this](std::shared_ptr<CommandResponse> response) {
    onMaintenanceShutdownResponse(response);
  });
}

void SystemCommandClientController::onMaintenanceShutdownResponse(const std::shared_ptr<CommandResponse>& response) {
  if (log_->is_enabled(logger::debug)) log_->debug("forwarding MAINTENANCE_SHUTDOWN command response");
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated response during a drain, or one that comes after stop, is dropped and doesn't
    // replace the one being held.
    if (stopped_ || draining_) return;
    draining_ = true;
    // Gives this drain its own number, by which a limit thread recognises its round.
    ++drainRound_;
    // Kept rather than sent: the answer goes out when the drain ends.
    userResponse_ = response;
  }
  // In place before the cancelling begins: an empty manager announces the end at once.
  const SubscriptionId subscription =
      notifier->subscribe(UserCommandType::ALL_TRANSFERS_COMPLETED, [this](UserCommandMessage& message) {
        onAllTransfersCompleted(message);
      });
  std::thread earlier;  // the limit thread of a finished earlier maintenance shutdown
  bool over = false;    // finished (or stopped) before the subscription was kept
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The subscription is live before its id is stored, so a completion in between can already
    // have finished the drain. finishMaintenance then found no id to unsubscribe, and this method
    // has to do it.
    over = !draining_ || stopped_;
    if (!over) {
      completionSubscription_ = subscription;
      // The old thread is moved out first, because assigning to a joinable std::thread terminates
      // the process.
      earlier.swap(limitThread_);
      // The round is captured by value; the thread keeps its own number even after drainRound_ has
      // moved on.
      limitThread_ = std::thread([this, round = drainRound_] { waitForDrainLimit(round); });
    }
  }
  // Joined outside the lock, since the earlier thread may still need mutex_ to see that its round
  // is over.
  if (earlier.joinable()) earlier.join();
  if (over) {
    notifier->unsubscribe(subscription);
    return;
  }
  // Comes last and without the lock: with no transfers the completion is announced at once, which
  // can run finishMaintenance before this call returns.
  ServiceContainer::resolve<ITransferManager>()->cancelAll();
}

void SystemCommandClientController::onAllTransfersCompleted(UserCommandMessage&) {
  if (log_->is_enabled(logger::debug)) log_->debug("No transfers running. Sending MAINTENANCE_SHUTDOWN response");
  finishMaintenance(nullptr);
}

void SystemCommandClientController::waitForDrainLimit(std::uint64_t round) {
  // The wait of one round: it ends when that round is over, also when the next one has begun before
  // this thread saw the end (a limit thread must never outlive its round, nor end a later one).
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's value: true means stopped, finished or overtaken, and there
  // is nothing to do; false means that the limit passed with this round still draining. The
  // predicate also covers spurious wakeups. A thread of round 1 that wakes when drainRound_ is 2
  // leaves here.
  if (changed_.wait_for(lock, drainLimit_, [&] { return stopped_ || !draining_ || drainRound_ != round; })) return;
  // finishMaintenance takes the same non-recursive mutex, so holding it here would deadlock.
  lock.unlock();
  finishMaintenance("time limit", round);
}

// Ends a drain exactly once, whether by completion or by the limit. A null reason means that the
// transfers ended; a text leads to the warning.
void SystemCommandClientController::finishMaintenance(const char* reason, std::uint64_t round) {
  std::shared_ptr<CommandResponse> response;
  std::vector<std::shared_ptr<CommandRequest>> further;
  std::optional<SubscriptionId> subscription;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first caller clears draining_, so the loser of a race between completion and limit
    // returns here. Round 0 matches whichever drain is running; another number must be the current
    // one, so a limit that expired for round 1 can't end round 2.
    if (!draining_ || stopped_ || (round != 0 && round != drainRound_)) return;
    draining_ = false;
    forwarding_ = false;
    // The shared state is moved into locals, so that sending needs no lock and a new maintenance
    // request can be taken up as soon as the lock is released.
    response = std::move(userResponse_);
    further.swap(furtherRequests_);
    subscription.swap(completionSubscription_);
  }
  // Wakes the limit thread when the transfers ended early, so it doesn't sleep out the rest of its
  // time.
  changed_.notify_all();
  if (subscription) ServiceContainer::resolve<IEventNotifier>()->unsubscribe(*subscription);
  if (reason)
    log_->warning("Transfers still running after ", drainLimit_.count(),
                  " ms of the maintenance shutdown; sending the MAINTENANCE_SHUTDOWN response");

  response->setSessionName(watchdogName);
  channel()->sendResponse(response);
  for (const auto& request : further) {
    // Each waiting request gets a response object of its own, built from that request, with the
    // status and payload of the forwarded one's answer.
    auto answer = std::make_shared<CommandResponse>(request);
    answer->setStatus(response->getStatus());
    answer->setPayload(response->getPayload());
    answer->setSessionName(watchdogName);
    channel()->sendResponse(answer);
  }
  // Published after the answers have been handed to the channel, so that the shutdown doesn't
  // begin ahead of them.
  publishShutdown();
}

void SystemCommandClientController::publishShutdown() {
  ServiceContainer::resolve<ISystemEventBroker>()->publishSystemCommand(SystemCommand(SystemCommand::Shutdown));
}

}  // namespace client
