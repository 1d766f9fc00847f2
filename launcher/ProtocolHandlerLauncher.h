#pragma once
// ProtocolHandlerLauncher: one browser hand-off. The browser's request (the command-line text after
// "msg=", as UTF-8) goes to the transfer client over the local link in one frame,
// {"type": "cmd", "cmd": "interactive_request", "params": request}, without a session, and the launcher
// waits a bounded time for the client's acknowledgement; the client relays the request to the user
// process's session.
//
// launch: connects (WSLauncherConnector::connectWithRetries: three attempts 1 s apart; when the
// launcher has just started the transfer client, setClientJustStarted, attempts go on 1 s apart until
// the ack timeout has passed), runs the ack loop when connected, stops and joins the connector. It
// returns nothing and throws nothing: an exception is logged ("error when running websocket ...").
//
// The ack loop (sendMessage), ack timeout T (15000 ms unless set; 0 sends nothing):
//   send the frame, wait up to T for an answer;
//   "interactive_request_ok" ends the loop ("received success ack. Exiting sendMessage loop");
//   otherwise pause 200 ms; an "interactive_request_ok" that came during the pause ends the loop too
//   (the request is never delivered twice); else forget the answer, and send again unless T has passed
//   since the first send.
// So a silent client gets the request once and the loop ends after T + 200 ms; a client answering
// "interactive_request_failed" gets it again about every 200 ms until T has passed. Other messages are
// only logged.
//
// Threads: the caller's thread runs launch and the loop; the connector's I/O thread runs onMessage,
// which records the answer under the ack mutex and then cancels the answer timer (a cancel that comes
// before the wait ends the wait at once; the timer is reset before each send, so an answer to an
// earlier send cannot end a later wait). The clock, the pauses and the wait are the HandOffTiming's.
// Lines go to the logger "ProtocolHandlerLauncher".

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/AsyncTimer.h"
#include "common/FilePath.h"
#include "launcher/HandOffTiming.h"
#include "logging/Logger.h"
#include "modules/WSConnector.h"

class WSLauncherConnector;

// The answer of the transfer client to the last frame.
enum ProtocolHandlerLauncherAck : std::int32_t { AckNone = 0, AckOk = 1, AckFailed = 2 };

class ProtocolHandlerLauncher {
 public:
  static constexpr std::uint32_t kDefaultAckTimeout = 15000;
  static constexpr std::chrono::milliseconds kResendPause{200};

  explicit ProtocolHandlerLauncher(HandOffTiming timing = {});
  ~ProtocolHandlerLauncher();
  ProtocolHandlerLauncher(const ProtocolHandlerLauncher&) = delete;
  ProtocolHandlerLauncher& operator=(const ProtocolHandlerLauncher&) = delete;

  void setAckTimeout(std::uint32_t milliseconds);
  // The launcher started the transfer client in this run: the connect phase gives it the ack timeout
  // to start listening.
  void setClientJustStarted(bool started) { clientJustStarted_ = started; }

  void launch(std::uint16_t port, const std::string& payload, const std::string& analyticsUrl,
              const fileops::FilePath& applicationFolder);

  // The frame of a request.
  static Json::Value requestFrame(const std::string& payload);
  // The ack loop over the connected connector.
  void sendMessage(const Json::Value& frame);
  // The connector's message callback.
  void onMessage(const WSConnector::MessagePtr& message);

 private:
  void setAck(ProtocolHandlerLauncherAck ack);

  std::shared_ptr<WSLauncherConnector> connector_;
  std::mutex ackMutex_;
  AsyncTimer timer_;
  ProtocolHandlerLauncherAck ack_ = AckNone;
  LoggerPtr log_;
  std::uint32_t ackTimeout_ = kDefaultAckTimeout;
  bool clientJustStarted_ = false;
  const HandOffTiming timing_;
};
