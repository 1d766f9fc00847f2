// TransferImpl: the run of a transfer (start, the attempts with restarts, cancel, waiting, the end).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "engine/api/tecl_session.h"
#include "engine/platform/sys_thread.h"
#include "sdk/ServerConnector.h"
#include "sdk/TransferImpl.h"
#include "sdk/TransferZDXTamer.h"
#include "sdk/ValidationException.h"

namespace Plx {

namespace {

// Runs a transfer on a thread of its own, from validation to the final event. start checks the
// settings and launches runAttempts, which repeats performAttempt until success, a code that
// allows no restart, too many restarts or a cancel. Within an attempt the connector's addresses
// are tried in turn, and each session's end leaves statistics and a restart manifest for the next.
// runMutex_ is held for the whole run, which is what waitForCompletion waits on. cancel works from
// other threads through cancelRequested_, the restart timer and the engine, while settleState
// keeps a final state from being replaced.
bool isFinal(int state) { return state == FAILED || state == CANCELED || state == COMPLETED; }

// The exit code of a connector result: 3 authentication, 1 and 2 no connection; anything else is the
// load-balancer probe's own code (63) and keeps its restart rule.
int codeOfConnect(int result) {
  if (result == 3) return 15;
  if (result == 1 || result == 2) return 61;
  return result;
}

std::shared_ptr<ServerConnector> defaultConnector(const TransferVariableTable& table) {
  std::shared_ptr<ServerConnector> connector = createServerConnector(table);
  connector->setAddresses(createConnectionAddresses(table));
  return connector;
}

}  // namespace

// The run thread uses the saved list and the engine, so it must have ended before either is
// released. The list belongs to this object until the engine accepts it.
TransferImpl::~TransferImpl() {
  joinRun();
  if (savedRestartList_ != nullptr) tecl_file_list_free(savedRestartList_);
  engine_.reset();
}

void TransferImpl::joinRun() {
  if (!runThread_.joinable()) return;
  // On the run thread itself the join cannot succeed; the facade never destroys there.
  if (runThread_.get_id() == std::this_thread::get_id()) {
    runThread_.detach();
  } else {
    runThread_.join();
  }
}

// runThreadId_ is stored by the run thread itself once it holds runMutex_, so before that moment
// the first test does not recognise it.
bool TransferImpl::isOwnThread() const {
  return runThreadId_.load() == std::this_thread::get_id() || signal_.is_delivery_thread();
}

// Unlike advanceState this can leave CANCELING, but never a final state. With COMPLETED already
// set, settleState(FAILED) returns false and publishes nothing. The result tells whether this call
// made the change.
bool TransferImpl::settleState(int state) {
  int current = state_.load();
  while (current != state && !isFinal(current)) {
    if (state_.compare_exchange_weak(current, state)) {
      deliver(std::make_shared<TransferStateEvent>(state, transferId_));
      return true;
    }
  }
  return false;
}

void TransferImpl::pause(int milliseconds) {
  if (timing_.sleep) {
    timing_.sleep(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

int TransferImpl::start() {
  std::unique_lock<std::mutex> lock(runMutex_, std::try_to_lock);
  // A running transfer holds runMutex_, so the attempt to lock fails at once instead of blocking.
  // The joinable test also refuses a new start after a run has finished but has not been joined.
  if (!lock.owns_lock() || runThread_.joinable()) throw ValidationException("There is already an active transfer");
  log(LogLevel::normal, "Starting transfer\n");
  // Remembers whether this call registered the thread, so that a failed validation does not undo a
  // registration the caller already had.
  const bool registeredHere = sys_thread_self() < 0;
  sys_thread_register();
  if (getUdpCeiling() != 0) logf(LogLevel::verbose, "Applying bandwidth ceiling: %llu (bps)\n", static_cast<unsigned long long>(getUdpCeiling()));
  if (getUdpFloor() != 0) logf(LogLevel::verbose, "Applying bandwidth floor: %llu (bps)\n", static_cast<unsigned long long>(getUdpFloor()));
  if (getBandwidthThrottle() != 0) {
    logf(LogLevel::verbose, "Applying bandwidth throttle: %llu (bps)\n", static_cast<unsigned long long>(getBandwidthThrottle()));
  }
  try {
    prepareEngineTable();
    validate();
  } catch (const ValidationException& e) {
    if (registeredHere) sys_thread_unregister();
    // Validation fails before the state moves and before a thread exists. The caller gets the
    // exception and listeners get an error that names the property.
    deliver(std::make_shared<TransferError>(INVALID_TRANSFERCONFIG_PROPERTY, transferId_, e.property, e.what()));
    throw;
  }
  if (!engine_) engine_ = std::make_shared<TransferZDXTamer>(table_);
  if (!connectorFactory_) connectorFactory_ = defaultConnector;
  advanceState(STARTED);
  cancelRequested_.store(false);
  try {
    // The new thread blocks on runMutex_ until start returns and releases it.
    runThread_ = std::thread([this] { runAttempts(); });
  } catch (const std::system_error&) {
    exchangeState(FAILED);  // never left STARTED, where cancel and waitForCompletion would wait
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return 0;
}

void TransferImpl::runAttempts() {
  std::unique_lock<std::mutex> lock(runMutex_);
  runThreadId_.store(std::this_thread::get_id());
  setSavedFileResults({});
  // A cancel that got in before the run began ends it here, without an attempt or a final event.
  // It comes before sys_thread_register, so there is nothing to unregister.
  if (state_.load() >= CANCELING) return;
  sys_thread_register();
  try {
    syncVerboseLogging();
    int attempt = 0;
    int lastCode = 0;
    bool restart = true;
    while (!cancelRequested_.load() && restart) {
      ++attempt;
      logFileName_ = logFilePrefix_ + timestamp_ + "-" + std::to_string(attempt);
      const int code = performAttempt();
      lastCode = code;
      restart = shouldRestart(code, state_.load());
      // attempt counts from 1, so the limit is on restarts and not on attempts: with a maximum of
      // 2, attempts 1 and 2 may be followed by another, and a failed attempt 3 ends the run.
      if (restart && getMaxRestarts() < attempt) {
        logf(LogLevel::normal, "Transfer restart failed with exit code %d.\n", code);
        restart = false;
      } else if (restart) {
        logf(LogLevel::normal, "Transfer attempt %d failed with exit code %d, restarting...\n", attempt, code);
        // Must come before emitRestartEvent, which reads this number back. A value other than 0
        // also tells the next performAttempt to compute figures from the saved manifest.
        setCurrentRetry(static_cast<uint16_t>(attempt));
        emitRestartEvent();
        const int64_t delay = timing_.restartDelay ? timing_.restartDelay(attempt) : restartDelay(attempt);
        logf(LogLevel::normal, "Interruptible delay for %d milliseconds before trying again...\n", static_cast<int>(delay));
        // cancel ends this wait early; the loop condition then sees cancelRequested_ and starts no
        // further attempt.
        restartTimer_.run(std::chrono::milliseconds(delay));
      }
    }
    setExitCode(static_cast<uint16_t>(lastCode));
    // FAILURE ends an attempt and can still be followed by a restart; FAILED ends the run. The
    // cancel is settled first, so a cancelled run whose last attempt failed ends as CANCELED.
    if (cancelRequested_.load() || state_.load() == CANCELING) settleState(CANCELED);
    if (state_.load() == FAILURE) settleState(FAILED);
    publishStatistics();
    // Used only if no error has reached the listeners yet, so that a failed transfer does not end
    // without an explanation.
    if (state_.load() == FAILED && !errorDelivered_.load()) {
      std::string report;
      {
        std::lock_guard<std::mutex> lock(failureMutex_);
        report = failureReport_;
      }
      if (!report.empty()) publishError(UNEXPECTED_ERROR, report);
    }
  } catch (const std::exception& e) {
    std::cout << "Unexpected server error: " << e.what() << std::endl;
    if (engine_) engine_->destroySession();
    publishError(UNEXPECTED_ERROR, e.what());
    settleState(FAILED);  // a COMPLETED or CANCELED transfer stays what it is
  } catch (...) {
    std::cout << "Unknown server error." << std::endl;
    if (engine_) engine_->destroySession();
    publishError(UNKNOWN_ERROR, "Unknown server error");
    settleState(FAILED);
  }
  // Reached after a normal end and after either catch block, so both report the state that was
  // finally settled.
  emitFinalEvent(state_.load());
  sys_thread_unregister();
}

int TransferImpl::performAttempt() {
  bool keepSaved;
  // keepSaved decides whether the figures in savedBlock_ replace the attempt's own at the end. On
  // a restart they are recomputed from the saved manifest; otherwise an earlier block counts only
  // if it lists files.
  if (savedRestartList_ != nullptr && getStatistics().currentRetry != 0) {
    engine_->computeStatistics(&savedBlock_, savedRestartList_);
    keepSaved = true;
  } else {
    keepSaved = savedBlock_.files_to_transfer > 0;
  }
  // Silently back to STARTED for the new attempt, but never out of a final state.
  int current = state_.load();
  while (!isFinal(current) && !state_.compare_exchange_weak(current, STARTED)) {
  }
  // Leaving STARTED also releases cancel, applyLiveThrottle and waitForCompletion, which poll for
  // as long as that state lasts.
  advanceState(CONNECTING);
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    failureReport_.clear();  // only the last attempt's failure explains the end
  }
  log(LogLevel::normal, "Performing transfer...\n");
  progress_.reset();
  setProgressEnabled(true);
  engine_->setLoggingLevel(valueOr("logging", ""));
  const std::string folder = getLogPath();
  if (!folder.empty()) {
    engine_->setLogFile(folder, logFileName_);
  } else {
    engine_->setLogger(logger_.get(), logFileName_);
  }
  engine_->setHandlers(
      [this](int32_t type, int64_t value, int64_t) { onEngineNotification(type, static_cast<uint64_t>(value)); },
      [this](int32_t code, int32_t severity, const char* text) { onEngineMessage(code, text, severity); });
  // An upload's filter (a download's compare function needs the engine's manifest records).
  if (!compare_ && filter_) {
    // The callback captures a copy, so it does not depend on the member filter_ later. Any result
    // other than 0 reaches the engine as 1.
    const FileFilterFunction filter = filter_;
    engine_->setFileFilter([filter](const char* path) { return static_cast<uint32_t>(filter(path) != 0 ? 1 : 0); });
  }
  advanceState(CONNECTING);

  std::shared_ptr<ServerConnector> connector = connectorFactory_(*table_);
  connector->setLogger(logger_);
  int code = 0;
  tecl_session_stats snapshot{};
  // Each pass dials one address, and moving to the next is not counted as a restart. If connect
  // returns 2, code becomes 61; when that code allows a restart and next() finds another address,
  // the loop dials again. Only the last code and snapshot leave the loop.
  for (;;) {
    const int result = connector->connect(*engine_);
    code = result == 0 ? 0 : codeOfConnect(result);
    if (result == 0) {
      advanceState(CONNECTED);
      if (savedRestartList_ != nullptr) {
        log(LogLevel::verbose, "Restoring saved manifest on transfer restart\n");
        manifest_item* list = savedRestartList_;
        // The member is cleared before the handover, so neither the destructor nor
        // takeStatisticsSnapshot can free a list the engine now owns.
        savedRestartList_ = nullptr;
        if (engine_->setCompletionList(list) != 1) tecl_file_list_free(list);  // not taken: still ours
      }
      code = engine_->performTransfer();
      // Once the transfer succeeded or the engine has its manifest, the session's own figures are
      // better than the saved ones.
      if (code == 0 || engine_->isManifestDone()) keepSaved = false;
    }
    advanceState(DISCONNECTING);
    snapshot = takeStatisticsSnapshot();
    advanceState(DISCONNECTED);
    if (code == 0 || !shouldRestart(code, state_.load()) || !connector->next()) break;
  }
  setFinalState(code, snapshot);
  if (code == 33) {
    log(LogLevel::normal, "Transfer FAILURE: AUTHORIZATION ERROR.\n");
  } else if (code == 15) {
    log(LogLevel::normal, "Transfer FAILURE: AUTHENTICATION ERROR.\n");
  } else {
    logf(LogLevel::normal, "Transfer completion status:  %s, exit code %d.\n", code == 0 ? "SUCCESSFUL" : "FAILURE", code);
  }
  // The attempt did not get far enough to replace the earlier figures, so progress and record go
  // back to the saved block instead of showing less than was already done.
  if (keepSaved && savedRestartList_ != nullptr) {
    progress_.update(savedBlock_, transferType_ == 1);
    updateStatistics(&savedBlock_);
  }
  return code;
}

void TransferImpl::setFinalState(int code, const tecl_session_stats& snapshot) {
  if (code == 0 && !cancelRequested_.load()) {
    if (std::shared_ptr<TransferProgress> progress = progress_.makeFinalProgress(transferId_, transferType_, snapshot)) {
      deliver(progress);
    }
    settleState(COMPLETED);  // also out of CANCELING: the transfer did complete
  } else if (code == 0 || cancelRequested_.load() || code == 59 || code == 20 || code == 21) {
    // A cancel requested before the end settles CANCELED at once, never COMPLETED first.
    settleState(CANCELED);
  } else {
    // Has no effect in CANCELING. If a broker command cancelled the transfer and it ends with code
    // 61, the state stays CANCELING and runAttempts settles it as CANCELED.
    advanceState(FAILURE);
  }
  logf(code != 0 ? LogLevel::normal : LogLevel::verbose, "Transfer state assigned to %d from exit code %d.\n",
       state_.load(), code);
}

tecl_session_stats TransferImpl::takeStatisticsSnapshot() {
  std::lock_guard<std::recursive_mutex> lock(snapshotMutex_);
  tecl_session_stats block{};
  // When connecting left no session, the zeroed block is returned and the published record stays
  // untouched.
  if (!engine_->hasSession()) return block;
  log(LogLevel::verbose, "Retrieving the saved manifest for later restore on transfer restart\n");
  engine_->waitForIdleStreams();
  if (manifest_item* list = engine_->getRestartList()) {
    // The engine's list is owned here from now on, so the one it replaces is freed first. If the
    // engine returns none, the earlier list is kept for the next restart.
    if (savedRestartList_ != nullptr) tecl_file_list_free(savedRestartList_);
    savedRestartList_ = list;
  }
  engine_->finalizeStatistics(savedRestartList_);
  engine_->getSessionStatistics(&block);
  logf(LogLevel::verbose, "Total disk read time: %ld microseconds\n", static_cast<long>(block.caller_field));
  // snapshotMutex_ is held while this waits for the notification thread, so a notification hook
  // must not wait for that mutex.
  engine_->destroySession();
  // The session's end joins the engine's notification thread, which may still be delivering a
  // statistics snapshot posted before the final figures: the final record is kept only after that,
  // so no earlier snapshot replaces it.
  updateStatistics(&block);
  return block;
}

int TransferImpl::cancel() {
  log(LogLevel::normal, "Cancelling...\n");
  const int seen = state_.load();
  if (isFinal(seen)) {
    // The run may still be publishing its statistics: its next wait ends it.
    cancelRequested_.store(true);
    restartTimer_.cancel();
    log(LogLevel::normal, "Already cancelled.\n");
    return 1;
  }
  if (seen == IDLE) {
    settleState(CANCELED);
    log(LogLevel::normal, "No started transfer, cancel.\n");
    return 0;
  }
  bool expected = false;
  // Only the first caller passes; a repeated cancel returns 1 and does not publish the event
  // again.
  if (!cancelRequested_.compare_exchange_strong(expected, true)) return 1;
  emitEvent(TRANSFER_CANCELLED_EVENT, {{"SOURCE", "LOCAL"}}, "");
  restartTimer_.cancel();
  while (state_.load() == STARTED) pause(10);
  // CONNECTING is tested as well because a dial can be in progress before a session exists.
  if (engine_->hasSession() || seen == CONNECTING) {
    sys_thread_register();
    if (state_.load() != CANCELING) settleState(CANCELING);
    return engine_->cancel();
  }
  // Between sessions: the adapter's flag still stops the next connect of a run that is about to dial.
  engine_->cancel();
  settleState(CANCELED);
  log(LogLevel::normal, "No session to clean, cancel.\n");
  return 0;
}

bool TransferImpl::waitUnlessCancelled(std::chrono::milliseconds duration) {
  if (cancelRequested_.load()) return false;
  // A cancel's kept timer wake-up ends this wait at once; the flag tells it from the time running out.
  restartTimer_.run(duration);
  return !cancelRequested_.load();
}

void TransferImpl::applyLiveThrottle() {
  if (state_.load() <= IDLE || !engine_) return;
  while (state_.load() == STARTED) pause(10);
  if (!engine_->hasSession()) return;
  sys_thread_register();
  const uint64_t requested = getBandwidthThrottle();
  // The setting is in bits per second and the engine takes an eighth of it, capped to fit a signed
  // 32-bit number: 80000000 is passed as 10000000. The returned value is in bits again, hence the
  // division before it is stored as a property.
  const uint64_t applied = engine_->setBandwidth(static_cast<uint32_t>(std::min<uint64_t>(requested / 8, 0x7fffffff)));
  if (applied == 0) return;
  logf(LogLevel::normal, "Bandwidth throttle requested = %llu (bit/s), actually applied = %llu (bit/s)\n",
       static_cast<unsigned long long>(requested), static_cast<unsigned long long>(applied));
  setProperty(key("bandwidth_throttle"), std::to_string(applied / 8));
}

// The polling covers the gap between STARTED and the run thread taking runMutex_; locking it then
// waits until runAttempts has returned, final event included. It must not be called on the run
// thread, which already holds that mutex.
void TransferImpl::waitForCompletion() {
  while (state_.load() == STARTED) pause(250);
  std::lock_guard<std::mutex> lock(runMutex_);
}

}  // namespace Plx
