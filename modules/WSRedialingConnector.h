#pragma once
// WSRedialingConnector: what the connectors of the transfer client's peers (the user process's, the
// watchdog's) share above WSConnector: a connection thread that keeps the link up, the I/O thread of
// the websocket library, and the pause before a retry.
//
// - startThreads: startConnection (its std::runtime_error leaves before any thread exists), then the
//   connection thread, which runs the subclass's loop (runLoop, on loopStep), and the I/O thread;
//   std::system_error when a thread cannot be made.
// - waitBeforeRetry (the base's pause after a failed attempt): a full retry pause (3000 ms; tests
//   shorten it with setRetryPause before the start), cut short only by the stop flag or
//   cancelRetryWait (or the client's beginning to listen, WSConnector); an earlier cancel that found
//   no pause does not shorten it.
// - connect starts no connection once the stop has been asked for, so that none is opened after the
//   loop has ended.
// - The end: waitForLoopEnd waits, with a limit, until runLoop has returned; joinLoop joins the
//   connection thread; endIo gives the I/O loop a limit to finish its closing handshakes (closing a
//   connection that a stop overtook), stops it in any case and joins the I/O thread, so it always ends.
//   None of them from the connector's own threads.
//
// The subclass's destructor must end the threads (its loop runs on the subclass's members).

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/AsyncTimer.h"
#include "logging/Logger.h"
#include "modules/WSConnector.h"

class WSRedialingConnector : public WSConnector {
 public:
  static constexpr std::chrono::milliseconds kRetryPause{3000};

  // `log`: the subclass's logger, for the threads' trace lines.
  WSRedialingConnector(std::shared_ptr<AppEnvironment> environment, LoggerPtr log);
  ~WSRedialingConnector() override;

  void setRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }
  std::chrono::milliseconds retryPause() const { return retryPause_; }

 protected:
  // The connection thread's body; the thread is counted as ended once it returns. It loops on
  // loopStep and a pause of its own until the stop flag is set.
  virtual void runLoop() = 0;
  // One step of the loop: NOT_CONNECTED or FAILED_NOT_CONNECTED -> an attempt (attemptConnection);
  // CONNECTED -> onConnected; any other state -> nothing.
  void loopStep();
  // The connected notification (notifyConnected unless overridden).
  virtual void onConnected() { notifyConnected(); }

  void startThreads();
  bool threadsStarted() const { return ioThread_.joinable() || websocketThread_.joinable(); }
  // True when the loop has ended (or never ran) within `limit`.
  bool waitForLoopEnd(std::chrono::milliseconds limit);
  // True when there was a connection thread to join.
  bool joinLoop();
  // True when there was an I/O thread to end.
  bool endIo(std::chrono::milliseconds limit);

  void waitBeforeRetry() override;
  void cancelRetryWait() { retryTimer_.cancel(); }
  void connect() override;

 private:
  LoggerPtr threadLog_;
  // Whether the connection thread is in its loop: set before the thread exists, cleared as it ends.
  std::mutex runningMutex_;
  std::condition_variable runningEnded_;
  bool loopRunning_ = false;
  std::thread websocketThread_;
  std::thread ioThread_;
  std::future<void> ioDone_;
  AsyncTimer retryTimer_;
  std::chrono::milliseconds retryPause_{kRetryPause};
};
