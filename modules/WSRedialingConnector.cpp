/*
 * Runs the connector on two threads, one for runLoop and one for runAsioThread, and lets a
 * stopping caller end each separately. loopStep acts on the current status: it dials when
 * unconnected, also after a failure, and calls onConnected while connected. At the end,
 * waitForLoopEnd waits on loopRunning_, joinLoop joins that thread and endIo finishes the other.
 */
#include "modules/WSRedialingConnector.h"

WSRedialingConnector::WSRedialingConnector(std::shared_ptr<AppEnvironment> environment, LoggerPtr log)
    : WSConnector(std::move(environment)), threadLog_(std::move(log)) {}

WSRedialingConnector::~WSRedialingConnector() = default;

void WSRedialingConnector::startThreads() {
  startConnection();
  if (threadLog_->is_enabled(logger::trace)) threadLog_->trace("launching websocket thread");
  setStopRequested(false);
  {
    // Set before the thread exists, so that waitForLoopEnd cannot mistake a loop not yet begun for
    // one that has ended.
    std::lock_guard<std::mutex> lock(runningMutex_);
    loopRunning_ = true;
  }
  try {
    websocketThread_ = std::thread([this] {
      runLoop();
      {
        std::lock_guard<std::mutex> lock(runningMutex_);
        loopRunning_ = false;
      }
      runningEnded_.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(runningMutex_);
    loopRunning_ = false;
    throw;
  }
  if (threadLog_->is_enabled(logger::trace)) threadLog_->trace("launching asio thread");
  startPerpetual();
  // The future becomes ready when runAsioThread returns or throws, so endIo can wait with a limit,
  // which a plain join cannot.
  std::packaged_task<void()> io([this] { runAsioThread(); });
  ioDone_ = io.get_future();
  ioThread_ = std::thread(std::move(io));
  if (threadLog_->is_enabled(logger::trace)) threadLog_->trace("started");
}

void WSRedialingConnector::loopStep() {
  switch (getStatus()) {
    case NOT_CONNECTED:
    case FAILED_NOT_CONNECTED:
      attemptConnection();
      break;
    case CONNECTED:
      onConnected();
      break;
    default:
      break;
  }
}

bool WSRedialingConnector::waitForLoopEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(runningMutex_);
  // True at once when the loop has ended or never started; false when the limit passes first.
  return runningEnded_.wait_for(lock, limit, [this] { return !loopRunning_; });
}

bool WSRedialingConnector::joinLoop() {
  if (!websocketThread_.joinable()) return false;
  websocketThread_.join();
  return true;
}

bool WSRedialingConnector::endIo(std::chrono::milliseconds limit) {
  if (!ioThread_.joinable()) return false;
  finishIoLoop(ioDone_, limit);
  ioThread_.join();
  return true;
}

void WSRedialingConnector::waitBeforeRetry() {
  // A cancel left from an earlier close must not shorten this pause; a stop is seen either by the
  // test after the reset or by the cancel it makes after setting the flag.
  retryTimer_.reset();
  if (stopRequested()) return;
  pauseUntilListening(retryTimer_, retryPause_);
}

void WSRedialingConnector::connect() {
  if (stopRequested()) return;
  WSConnector::connect();
}
