/*
 * Carries transfers from creation to their end and answers the remote commands that cancel them,
 * set their bandwidth or report a network change. create puts a configured, decorated transfer
 * into requestMap_; runTransfer moves it to trackingMap_ and starts it; the final event or a
 * cancel queues finalizeTask, which waits for the end, logs the result and removes the entry. Each
 * map has its own mutex, and endedMutex_ guards the set of ids whose final event has arrived.
 * Callbacks from the library, the command channel and the sweeper thread enter through gate_, so
 * closing it keeps them off a dying manager. The expected order is initialize, start, stop,
 * cleanup.
 */
#include "client/TransferManager.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/RunTransferTask.h"
#include "client/TransferConfigurator.h"
#include "client/TransferFactory.h"
#include "client/TransferRequestCheck.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "http/Proxy.h"
#include "http/ProxyService.h"
#include "http/TransferConfigMask.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandMessage.h"
#include "platform/Utf16Codec.h"
#include "sdk/Transfer.h"
#include "sdk/TransferExitCode.h"
#include "sdk/TransferLibrary.h"

namespace client {

namespace {

const char* const notEnabledText = "Transfer Manager is not enabled";

// The member as text; absent, null or not a string: the empty text.
std::string textMember(const Json::Value& root, const char* name) {
  // Looking up a member by name is an error in JsonCpp on an array, a number or a string, so
  // anything but an object is answered first.
  if (!root.isObject()) return std::string();
  const Json::Value& value = root[name];
  return value.isString() ? value.asString() : std::string();
}

// The response to a request: its id, names and a copy of its payload, status "error".
std::shared_ptr<CommandResponse> responseTo(const std::shared_ptr<CommandRequest>& request) {
  auto response = std::make_shared<CommandResponse>(request);
  response->setPayload(request->getPayload());
  return response;
}

void send(const std::shared_ptr<CommandResponse>& response) {
  ServiceContainer::resolve<IRemoteCmdChannel>()->sendResponse(response);
}

}  // namespace

namespace {

// Fills in a steady clock when none is given, so the age of an unstarted transfer does not jump
// when the system time is changed.
TransferManager::UnstartedLimits withClock(TransferManager::UnstartedLimits limits) {
  if (!limits.clock) limits.clock = [] { return std::chrono::steady_clock::now(); };
  return limits;
}

}  // namespace

TransferManager::TransferManager(std::shared_ptr<AppEnvironment> environment, std::chrono::milliseconds finalEventLimit,
                                 UnstartedLimits limits)
    : limits_(withClock(std::move(limits))),
      log_(logger::get_logger("TransferManager")),
      logDelegate_(std::make_shared<TransferLogDelegate>()),
      httpHelper_(std::make_shared<TeclHttpHelper>()),
      environment_(std::move(environment)),
      gate_(std::make_shared<modules::DeliveryGate>()),
      finalEventLimit_(finalEventLimit) {}

TransferManager::~TransferManager() {
  // No handler starts on this manager from here on, and those already running on other threads have
  // returned: the members they use outlive them.
  gate_->close();
  stopSweeper();
  // The library holds a plain pointer to the helper. It is cleared only while it is still this
  // manager's, so a helper set later by someone else stays in place.
  if (Plx::getHttpHelper() == httpHelper_.get()) Plx::setHttpHelper(nullptr);
  finalizePool_.stop();
}

void TransferManager::initialize() {
  try {
    Plx::setHttpHelper(httpHelper_.get());
    // The level is read once here and handed to each transfer by populate; a later change of the
    // setting does not reach this manager.
    logLevel_ = logger::logger_level_from_name(ServiceContainer::resolve<IJsonConfig>()->getLogLevel());
    finalizePool_.start(finalizeThreads_);
    if (log_->is_enabled(logger::debug)) log_->debug("Transfer Manager initialized.");
  } catch (const std::exception& error) {
    log_->error("Transfer Manager initialize failed: ", error.what());
    throw;  // without its finalize worker no transfer could ever end: the phase fails
  }
}

void TransferManager::start() {
  try {
    enabled_ = true;
    IRemoteCmdChannel* channel = ServiceContainer::resolve<IRemoteCmdChannel>();
    // Turns a member function into a command handler. The handler holds its own reference to the
    // gate, so it can still ask the gate after the manager is gone, and it touches the manager
    // only inside gate->run.
    auto handler = [this](void (TransferManager::*member)(const std::shared_ptr<CommandRequest>&)) {
      return [this, gate = gate_, member](std::shared_ptr<CommandRequest> request) {
        gate->run([&] { (this->*member)(request); });
      };
    };
    channel->registerCommandHandler("set_bandwidth", handler(&TransferManager::onSetBandwidth));
    channel->registerCommandHandler("cancel_transfer", handler(&TransferManager::onCancelTransfer));
    channel->registerCommandHandler("network_changed", handler(&TransferManager::onNetworkChanged));
    // Assigning to a std::thread that is still joinable would end the process, so a second start
    // keeps the running sweeper. The timer is reset because stopSweeper leaves it cancelled, and
    // sweeping_ must be true before the thread first reads it.
    if (!sweeper_.joinable()) {
      sweepTimer_.reset();
      sweeping_.store(true);
      sweeper_ = std::thread([this] { runSweeper(); });
    }
    if (log_->is_enabled(logger::debug)) log_->debug("Transfer Manager started.");
  } catch (const std::exception& error) {
    log_->error("Transfer Manager start failed: ", error.what());
  }
}

// Refuses new work but leaves running transfers alone: create and runTransfer throw once enabled_
// is false, while the gate stays open and the finalize pool keeps working, so transfers under way
// can still reach their end.
void TransferManager::stop() {
  try {
    enabled_ = false;
    stopSweeper();
    IRemoteCmdChannel* channel = ServiceContainer::resolve<IRemoteCmdChannel>();
    channel->unregisterCommandHandler("set_bandwidth");
    channel->unregisterCommandHandler("network_changed");
    channel->unregisterCommandHandler("cancel_transfer");
  } catch (const std::exception& error) {
    log_->error("Transfer Manager stop failed: ", error.what());
  }
}

void TransferManager::cleanup() {
  try {
    finalizePool_.stop();
    // The queued finalisations have run (the end events they waited for came through the open gate);
    // from here on nothing runs on this manager, so its destruction meets no thread inside it.
    gate_->close();
    if (log_->is_enabled(logger::debug)) log_->debug("Transfer Manager cleanup.");
  } catch (const std::exception& error) {
    log_->error("Transfer Manager cleanup failed: ", error.what());
  }
}

std::shared_ptr<TransferId> TransferManager::startUpload(const RunTransferTask& task) { return create(false, task); }

std::shared_ptr<TransferId> TransferManager::startDownload(const RunTransferTask& task) { return create(true, task); }

// Builds a transfer and keeps it until runTransfer asks for it by the returned id. Expired
// transfers are released before the slot is reserved, so they do not count against the limit. The
// slot is reserved before the transfer is built, so parallel calls cannot pass the limit together.
std::shared_ptr<TransferId> TransferManager::create(bool download, const RunTransferTask& task) {
  if (!enabled_) throw std::runtime_error(notEnabledText);
  checkTransferRequest(task.request);
  releaseUnstarted();
  reserveUnstarted();
  std::shared_ptr<Plx::Transfer> decorated;
  try {
    if (log_->is_enabled(logger::debug)) log_->debug(download ? "starting a download" : "starting an upload");
    std::shared_ptr<Plx::Transfer> transfer = createTransfer(download, task.request);
    // The settings go to the bare transfer, before the decorators are put around it.
    populate(*transfer, task);
    decorated = decorate(transfer, task.request);
  } catch (...) {
    // The transfer was not built, so its slot is given back; otherwise each failed creation would
    // lower the limit for good.
    releaseReservation();
    throw;
  }
  const std::string id = decorated->getTransferId();
  keepUnstarted(id, std::move(decorated));
  if (log_->is_enabled(logger::debug)) log_->debug("put transfer into request map, ID: ", id);
  if (log_->is_enabled(logger::info))
    log_->info(download ? "A download transfer has been created with ID: " : "An upload transfer has been created with ID: ",
               id);
  return std::make_shared<TransferId>(id);
}

std::shared_ptr<Plx::Transfer> TransferManager::createTransfer(bool download, const std::string& request) {
  TransferFactory factory;
  return download ? factory.createDownload(request) : factory.createUpload(request);
}

std::shared_ptr<Plx::Transfer> TransferManager::decorate(const std::shared_ptr<Plx::Transfer>& transfer,
                                                         const std::string& request) {
  return TransferFactory().decorate(transfer, request);
}

void TransferManager::populate(Plx::Transfer& transfer, const RunTransferTask& task) {
  if (log_->is_enabled(logger::debug)) log_->debug("populate transfer ", transfer.getTransferId());
  TransferConfigurator(logLevel_, environment_).configure(transfer, task);
  // Only uploads get a prefix to strip; for a download monitorFolder is not used here.
  if (!task.isDownload) transfer.setStripTargetPrefix(task.monitorFolder);
}

// Takes the transfer out of requestMap_, tracks it and starts it. Because the entry leaves the map
// first, a second call with the same id throws "transfer not found", even after a failed start. A
// call made while the manager is disabled throws earlier and leaves the entry where it was.
void TransferManager::runTransfer(const std::string& transferId) {
  bool tracked = false;  // whether this call put the id into the tracking map
  try {
    if (!enabled_) throw std::runtime_error(notEnabledText);
    if (log_->is_enabled(logger::debug)) log_->debug("start to run a transfer");
    std::shared_ptr<Plx::Transfer> transfer;
    {
      std::lock_guard<std::mutex> lock(requestMutex_);
      if (log_->is_enabled(logger::debug)) log_->debug("get transfer from request map, ID: ", transferId);
      auto found = requestMap_.find(transferId);
      if (found != requestMap_.end()) {
        transfer = std::move(found->second.transfer);
        requestMap_.erase(found);
      }
    }
    if (!transfer) {
      if (log_->is_enabled(logger::debug))
        log_->debug("Did not find the corresponding transfer pointer, ID: ", transferId);
      throw std::runtime_error("transfer not found");
    }
    // Held until start returns, so a finalisation queued by a very early final event cannot look
    // up or remove the entry halfway through the start.
    std::lock_guard<std::mutex> lock(trackingMutex_);
    attachHandlers(*transfer);
    // A running transfer of the same id stays where it is: this one never started.
    if (!trackingMap_.emplace(transferId, transfer).second) throw std::runtime_error("transfer already running");
    tracked = true;
    transfer->start();
  } catch (const std::exception& error) {
    if (log_->is_enabled(logger::error)) log_->error("run transfer failed : ", error.what());
    // The lock above was released when the exception left the try block, so it can be taken again
    // here. The flag keeps a call that lost against a running transfer of the same id from
    // removing that transfer's entry.
    if (tracked) {
      std::lock_guard<std::mutex> lock(trackingMutex_);
      untrackLocked(transferId);
    }
    throw;
  }
}

// Must run before start, or the first notifications would find no handler. The log handlers hold
// the delegate weakly, so a line that comes after the delegate is gone is dropped.
void TransferManager::attachHandlers(Plx::Transfer& transfer) {
  std::weak_ptr<TransferLogDelegate> delegate = logDelegate_;
  transfer.setLogHandler([delegate](const std::string& id, const std::string& message) {
    if (auto log = delegate.lock()) log->log(id, message);
  });
  transfer.setVerboseLogHandler([delegate](const std::string& id, const std::string& message) {
    if (auto log = delegate.lock()) log->verboseLog(id, message);
  });
  transfer.addEventHandler([this, gate = gate_](const std::shared_ptr<Plx::TransferEvent>& event) {
    // Only POST_TRANSFER_EVENT counts as the end. The event's name() is used as the transfer id,
    // the key of both ended_ and trackingMap_.
    if (!event || event->getEventType() != Plx::POST_TRANSFER_EVENT) return;
    gate->run([&] { onFinalEvent(event->name()); });
  });
  transfer.addStateHandler([this, gate = gate_](const std::shared_ptr<Plx::TransferStateEvent>& event) {
    if (event) gate->run([&] { onStateEvent(*event); });
  });
  // These do nothing themselves, but the recorder hooks its recording into a kind of notification
  // when a handler of that kind is added, so they are not without effect.
  transfer.addErrorHandler([](const std::shared_ptr<Plx::TransferError>&) {});
  transfer.addProgressHandler([](const std::shared_ptr<Plx::TransferProgress>&) {});
}

void TransferManager::onStateEvent(const Plx::TransferStateEvent& event) {
  if (static_cast<int>(event.getState()) == Plx::STARTED && log_->is_enabled(logger::info))
    log_->info("A transfer has started with ID ", event.name());
}

void TransferManager::onFinalEvent(const std::string& transferId) {
  {
    // Every layer of the chain has handled the final event: the transfer may be let go.
    std::lock_guard<std::mutex> lock(endedMutex_);
    // The mark is set before the finalisation is queued, so the task finds it and need not wait
    // for the event that caused it.
    ended_.insert(transferId);
    endedChanged_.notify_all();
  }
  finalizeTransfer(transferId);
}

// Only queues the work. finalizeTask blocks until the transfer has ended, which must not happen on
// the library's delivery thread, where the final event arrives.
void TransferManager::finalizeTransfer(const std::string& transferId) {
  if (log_->is_enabled(logger::debug)) log_->debug("Starting Finalize Transfer Task, ID: ", transferId);
  try {
    finalizePool_.submit([this, transferId] { finalizeTask(transferId); });
  } catch (const std::exception& error) {
    // After cleanup the worker is gone; the process is ending and nothing waits for this transfer.
    log_->warning("finalize transfer not queued, ID: ", transferId, ": ", error.what());
  }
}

// Runs on the finalize pool and can be queued twice for one transfer, once by the cancel and once
// by the final event. A task that finds the entry already removed only clears the mark and
// returns.
void TransferManager::finalizeTask(const std::string& transferId) {
  std::shared_ptr<Plx::Transfer> transfer = findTrackedTransfer(transferId);
  if (!transfer) {
    if (log_->is_enabled(logger::debug)) log_->debug("finalize transfer, not found in map Id: ", transferId);
    std::lock_guard<std::mutex> lock(endedMutex_);
    ended_.erase(transferId);  // a final event after an earlier finalisation gave up waiting for it
    return;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("finalize transfer waiting for ensure completion: ", transferId);
  // Completion comes first, then the final event, because the decorators may still be handling
  // that event when the library already reports the transfer as complete.
  transfer->waitForCompletion();
  waitForFinalEvent(transferId);
  writeCompletionLine(*transfer, transferId);
  if (log_->is_enabled(logger::debug)) log_->debug("finalize transfer, remove from tracking map: ", transferId);
  std::lock_guard<std::mutex> lock(trackingMutex_);
  auto found = trackingMap_.find(transferId);
  // Compares the pointer as well as the id, so a different transfer tracked under the same id in
  // the meantime is not removed.
  if (found != trackingMap_.end() && found->second == transfer) untrackLocked(transferId);
}

void TransferManager::waitForFinalEvent(const std::string& transferId) {
  std::unique_lock<std::mutex> lock(endedMutex_);
  // The condition is tested before waiting, so an event that came earlier ends the wait at once,
  // and it is tested again after a spurious wakeup. When the limit passes, the finalisation goes
  // on with a warning instead of holding the worker.
  if (!endedChanged_.wait_for(lock, finalEventLimit_, [&] { return ended_.count(transferId) != 0; })) {
    log_->warning("The final event of the transfer was not delivered within ", std::to_string(finalEventLimit_.count()),
                  " ms, ID: ", transferId);
  }
  ended_.erase(transferId);
}

// Logs one line for the outcome. FAILED splits by exit code: 0 is reported as a pre-transfer
// error, 17 as completed with missing files at info level, and the rest as an error with the name
// of the code. A state other than FAILED or CANCELED is logged as completed.
void TransferManager::writeCompletionLine(Plx::Transfer& transfer, const std::string& id) {
  const int state = transfer.getState();
  if (state == Plx::FAILED) {
    const Plx::TransferStatistics statistics = transfer.getStatistics();
    if (statistics.exitCode == 0) {
      if (log_->is_enabled(logger::error)) log_->error("Transfer failed. ID: ", id, ". Pre-transfer error.");
    } else if (statistics.exitCode == 17) {
      // The level is tested inside the branch. Joined to the condition above, exit code 17 with
      // info disabled would fall through and be logged as a failed transfer.
      if (log_->is_enabled(logger::info))
        log_->info("Transfer completed with missing file(s), ID: ", id, ". Total bytes : ", std::to_string(statistics.totalBytes));
    } else if (log_->is_enabled(logger::error)) {
      log_->error("Transfer failed. ID: ", id, ". Error: ", Plx::exitCodeName(statistics.exitCode));
    }
  } else if (state == Plx::CANCELED) {
    if (log_->is_enabled(logger::info)) log_->info("Transfer canceled, ID: ", id);
  } else if (log_->is_enabled(logger::info)) {
    log_->info("Transfer completed, ID: ", id, ". Total bytes : ", std::to_string(transfer.getStatistics().totalBytes));
  }
}

// The caller holds trackingMutex_, so removing the entry and testing for an empty map are one
// step. With A and B tracked, removing A publishes nothing and removing B publishes that all are
// completed.
void TransferManager::untrackLocked(const std::string& transferId) {
  trackingMap_.erase(transferId);
  if (trackingMap_.empty()) publishAllCompleted();
}

void TransferManager::publishAllCompleted() {
  ServiceContainer::resolve<IEventNotifier>()->publish(UserCommandMessage(UserCommandType::ALL_TRANSFERS_COMPLETED));
}

// Returns a shared reference, so the transfer stays alive for the caller even if a finalisation
// removes the entry right afterwards. An unknown id gives null.
std::shared_ptr<Plx::Transfer> TransferManager::findTrackedTransfer(const std::string& transferId) {
  std::lock_guard<std::mutex> lock(trackingMutex_);
  auto found = trackingMap_.find(transferId);
  return found == trackingMap_.end() ? nullptr : found->second;
}

// Counts started transfers only; those created and still waiting in requestMap_ do not show here.
bool TransferManager::hasTransfers() {
  std::lock_guard<std::mutex> lock(trackingMutex_);
  return !trackingMap_.empty();
}

bool TransferManager::removeTransfer(const std::string& transferId) { return dropUnstarted(transferId); }

// Removes a transfer that has not been started; false for an unknown id and for one that
// runTransfer has already taken. Both take the entry under requestMutex_, so a transfer is either
// dropped or run, not both.
bool TransferManager::dropUnstarted(const std::string& transferId) {
  std::shared_ptr<Plx::Transfer> dropped;  // destroyed after the lock is left
  std::lock_guard<std::mutex> lock(requestMutex_);
  auto found = requestMap_.find(transferId);
  if (found == requestMap_.end()) return false;
  dropped = std::move(found->second.transfer);
  requestMap_.erase(found);
  return true;
}

void TransferManager::reserveUnstarted() {
  std::lock_guard<std::mutex> lock(requestMutex_);
  // Creations under way count like stored transfers: with a limit of 3, two stored and one
  // reserved, 2 + 1 >= 3 and the next call throws.
  if (requestMap_.size() + reserved_ >= limits_.count)
    throw std::runtime_error("Too many transfers created and not started (" + std::to_string(limits_.count) +
                             "): start or cancel one first");
  ++reserved_;
}

// Turns a reservation into an entry under one lock, so no other creation can slip into the slot in
// between. The lifetime counts from this moment, after the transfer has been configured.
void TransferManager::keepUnstarted(const std::string& id, std::shared_ptr<Plx::Transfer> transfer) {
  std::shared_ptr<Plx::Transfer> replaced;  // a transfer of the same id is dropped, after the lock
  std::lock_guard<std::mutex> lock(requestMutex_);
  --reserved_;
  Unstarted& entry = requestMap_[id];
  replaced = std::move(entry.transfer);
  entry = Unstarted{std::move(transfer), limits_.clock()};
}

void TransferManager::releaseReservation() {
  std::lock_guard<std::mutex> lock(requestMutex_);
  --reserved_;
}

// Releases the transfers whose lifetime has run out. They are moved into a local list, so their
// destruction and the log lines happen outside requestMutex_ and do not hold up other calls.
void TransferManager::releaseUnstarted() {
  std::vector<std::pair<std::string, std::shared_ptr<Plx::Transfer>>> released;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    const auto now = limits_.clock();
    for (auto it = requestMap_.begin(); it != requestMap_.end();) {
      // The limit itself counts as expired: with a lifetime of 600 s an entry aged 599 s stays and
      // one aged exactly 600 s goes.
      if (now - it->second.created < limits_.lifetime) {
        ++it;
        continue;
      }
      released.emplace_back(it->first, std::move(it->second.transfer));
      it = requestMap_.erase(it);
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.lifetime).count();
  for (const auto& entry : released)
    log_->warning("Transfer not started within ", std::to_string(seconds), " s of its creation, released, ID: ",
                  entry.first);
}

std::size_t TransferManager::unstartedCount() {
  std::lock_guard<std::mutex> lock(requestMutex_);
  return requestMap_.size();
}

void TransferManager::runSweeper() {
  // A sweep now and then (a tenth of the lifetime, at most a minute): a transfer is released at most
  // that long after its time.
  const auto period = std::min<std::chrono::milliseconds>(limits_.lifetime / 10, std::chrono::minutes(1));
  while (sweepTimer_.run(std::max(period, std::chrono::milliseconds(1))) != AsyncTimer::Cancelled) {
    if (!sweeping_.load()) break;
    gate_->run([this] { releaseUnstarted(); });
  }
}

// The flag is cleared before the timer is cancelled, so a sweeper that wakes for either reason
// sees it and leaves. A thread cannot join itself, so a call from the sweeper skips the join.
// Calling this again does no harm, as the destructor does after stop.
void TransferManager::stopSweeper() {
  sweeping_.store(false);
  sweepTimer_.cancel();
  if (sweeper_.joinable() && sweeper_.get_id() != std::this_thread::get_id()) sweeper_.join();
}

// Cancels the tracked transfers; those not yet started stay in requestMap_. With nothing tracked,
// the completion message is published at once, because no later removal would send it to a
// listener waiting for it.
void TransferManager::cancelAll() {
  std::vector<std::string> cancelled;
  {
    std::lock_guard<std::mutex> lock(trackingMutex_);
    if (trackingMap_.empty()) {
      if (log_->is_enabled(logger::debug)) log_->debug("No transfers to cancel");
      publishAllCompleted();
      return;
    }
    if (log_->is_enabled(logger::debug)) log_->debug("Canceling all transfers");
    for (const auto& [id, transfer] : trackingMap_) {
      transfer->cancel();
      cancelled.push_back(id);
    }
  }
  // The ids were copied because the map may change once the lock is left.
  for (const std::string& id : cancelled) finalizeTransfer(id);
}

// Handles a running transfer, an unstarted one and an unknown id. The response starts as an error
// and turns to OK only in the first two cases; a payload that does not parse gives an empty id and
// so the error.
void TransferManager::onCancelTransfer(const std::shared_ptr<CommandRequest>& request) {
  if (log_->is_enabled(logger::debug)) log_->debug("Received cancel transfer command :  ", TransferConfigMask::mask(request->getPayload()));
  auto response = responseTo(request);
  Json::Value root;
  const std::string id = JsonValueHelper::parseText(request->getPayload(), root, true) ? textMember(root, "transferId") : std::string();
  std::shared_ptr<Plx::Transfer> transfer = findTrackedTransfer(id);
  if (!transfer) {
    // A transfer created and not started yet is dropped: it never runs.
    if (!id.empty() && dropUnstarted(id)) {
      response->setStatus(CommandStatus::OK);
      if (log_->is_enabled(logger::info)) log_->info("Transfer canceled before its start, ID: ", logger::escaped(id));
    }
    send(response);
    return;
  }
  response->setStatus(CommandStatus::OK);
  // The answer goes out before the cancel: OK means that the transfer was found, not that it has
  // already stopped.
  send(response);
  transfer->cancel();
  finalizeTransfer(id);
}

// Accepts one unsigned decimal number with optional white space around it: " 500 " gives 500,
// while "-1", "1.5" and "5 0" are refused. value is written only on success.
bool TransferManager::parseBandwidth(const std::string& text, std::uint64_t& value) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  const std::size_t digits = at;
  std::uint64_t result = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const unsigned digit = static_cast<unsigned>(text[at] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, giving the largest 64-bit value, but for a digit 6
    // the bound drops to 1844674407370955160 and the text is refused.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (at == digits) return false;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at != text.size()) return false;
  value = result;
  return true;
}

void TransferManager::onSetBandwidth(const std::shared_ptr<CommandRequest>& request) {
  auto response = responseTo(request);
  Json::Value root;
  std::string failure;
  // failure holds text only when parsing failed; a payload that parses but is not an object leaves
  // it empty and is logged masked instead.
  if (!JsonValueHelper::parseText(request->getPayload(), root, true, failure) || !root.isObject()) {
    // Shown by its length and error position when it does not parse: it may be cut off inside a secret.
    log_->error("Invalid bandwidth command payload : ",
                failure.empty() ? TransferConfigMask::mask(JsonValueHelper::compactLine(root)) : failure);
    send(response);
    return;
  }
  const std::string id = textMember(root, "transferId");
  const std::string text = textMember(root, "bandwidth");
  std::shared_ptr<Plx::Transfer> transfer = findTrackedTransfer(id);
  std::uint64_t bandwidth = 0;
  if (!transfer) {
    // The id comes straight from the request here and is escaped for the log; in the branch below
    // it has matched a tracked transfer.
    log_->error("Did not find the corresponding transfer : ", logger::escaped(id));
  } else if (!parseBandwidth(text, bandwidth)) {
    log_->error("Invalid bandwidth \"", logger::escaped(text), "\" for transfer : ", id);
  } else {
    transfer->setBandwidthThrottle(bandwidth);
    response->setStatus(CommandStatus::OK);
  }
  send(response);
}

void TransferManager::onNetworkChanged(const std::shared_ptr<CommandRequest>& request) {
  // One change is handled at a time, so an older proxy result cannot overwrite a newer one. The
  // answer is sent before the work and says only that the command arrived.
  std::lock_guard<std::mutex> lock(networkMutex_);
  if (log_->is_enabled(logger::debug)) log_->debug("Detected a network or proxy change");
  auto response = responseTo(request);
  response->setStatus(CommandStatus::OK);
  send(response);
  resetProxy();
  if (log_->is_enabled(logger::trace)) log_->trace("Reloading localhost information on network change");
  reloadHostInformation();
}

// Detects the proxy again and passes it to the running transfers. Without a proxy, host and port
// stay empty and are passed on all the same, so a transfer does not keep its former proxy
// settings. trackingMutex_ is taken only after the detection, which therefore does not block other
// users of the map.
void TransferManager::resetProxy() {
  ProxyService* service = ServiceContainer::resolve<ProxyService>();
  service->detectProxy();
  std::shared_ptr<Proxy::Proxy> proxy = service->getProxy();
  std::string host, port;
  if (proxy) {
    host = platform::utf16ToUtf8(proxy->host());
    port = std::to_string(proxy->port());
    if (log_->is_enabled(logger::trace)) log_->trace("Reset proxy to ", host, ":", port);
  } else if (log_->is_enabled(logger::trace)) {
    log_->trace("Reset, no proxy");
  }
  std::lock_guard<std::mutex> lock(trackingMutex_);
  for (const auto& entry : trackingMap_) entry.second->setHttpProxy(host, port);
}

// A failure is only logged, since the command has already been answered.
void TransferManager::reloadHostInformation() {
  try {
    Plx::TransferLibrary::attachThread();
  } catch (const std::exception& error) {
    log_->error("Reloading localhost information failed: ", error.what());
  }
}

}  // namespace client
