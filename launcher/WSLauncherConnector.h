#pragma once
// WSLauncherConnector: the launcher's link to the transfer client for one browser hand-off. It dials
// 127.0.0.1 at the client's api-port with the application folder's certificate files (WSConnector),
// opens no session, and hands every received message to its callback at once, on the I/O thread
// (the base's delivery worker is not used), so the caller sees an answer before anything later.
//
//   init                 stores the port and the analytics URL, prepares the endpoint, then start.
//   start                initialises the I/O (std::runtime_error from WSConnector::startConnection
//                        before any thread exists), keeps the I/O loop alive and runs it on a thread of
//                        its own (std::system_error when the thread cannot be made).
//   connectWithRetries   up to three attempts, 1 s apart: an attempt that finds the link NOT_CONNECTED or
//                        FAILED_NOT_CONNECTED dials and waits up to 3000 ms for the outcome; one that
//                        finds it still CONNECTING only looks again. True once CONNECTED. With a budget
//                        (the launcher has just started the transfer client, which needs time to listen)
//                        the attempts go on, 1 s apart, until the budget has passed since the first.
//                        The pauses and the clock are the HandOffTiming's.
//   stop                 lets the I/O loop end: closes the connection with 1001, gives the closing
//                        handshake up to 1 s, then stops the I/O in any case. Once; later calls return.
//   join                 waits for the I/O thread; never from the I/O thread itself (std::system_error).
// The destructor stops and joins a connector that is still running.
//
// A frame that cannot be sent is logged with its "params" shown as "**msg redacted**": they are the
// browser's request, which may carry the page's secrets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/FilePath.h"
#include "launcher/HandOffTiming.h"
#include "logging/Logger.h"
#include "modules/WSConnector.h"

class WSLauncherConnector : public WSConnector {
 public:
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kOutcomeWait{3000};
  static constexpr std::chrono::milliseconds kAttemptPause{1000};
  static constexpr std::chrono::milliseconds kCloseLimit{1000};

  explicit WSLauncherConnector(const fileops::FilePath& applicationFolder, HandOffTiming timing = {});
  ~WSLauncherConnector() override;

  // Replaces the message callback (it stands in for the base's, which would deliver on a worker).
  void setMessageCallback(MessageCallback callback);

  void init(std::uint16_t port, const std::string& analyticsUrl);
  void start();
  bool connectWithRetries(std::chrono::milliseconds budget = std::chrono::milliseconds(0));
  void stop();
  void join();

 protected:
  std::uint16_t port() override { return port_; }
  // The pause between attempts is connectWithRetries'; none here.
  void waitBeforeRetry() override;
  void onOpen(ConnectionHandle connection) override;
  void onFail(ConnectionHandle connection) override;
  void onClose(ConnectionHandle connection) override;
  void onMessage(ConnectionHandle connection, const MessagePtr& message) override;
  void loadSettings() override {}

 private:
  // Until the link leaves CONNECTING (or the stop), at most `limit`.
  void waitForOutcome(std::chrono::milliseconds limit);
  void outcomeArrived();

  std::uint16_t port_ = 0;
  LoggerPtr log_;
  const HandOffTiming timing_;
  std::mutex callbackMutex_;
  MessageCallback callback_;
  std::mutex outcomeMutex_;
  std::condition_variable outcome_;
  std::thread ioThread_;
  std::future<void> ioDone_;
  bool stopped_ = false;
};
