#pragma once
// WSWatchdogMessageDispatcher: the watchdog's end of the local link above its connector
// (WSWatchdogConnector, which it owns). It begins the watchdog's session on every new connection and
// routes the frames the transfer client sends that session by their "type":
//
//   "session_event"   state "begun": its "_sid" becomes the session id of every frame sent from then
//                     on, the state SESSION_IN_PROGRESS; "ended" changes nothing
//   "system_status"   status "shut_down": the link-closed callback is removed, then the quit callback
//                     runs; other states ("paused", "resumed") change nothing
//   "transfer_event"  the record to the transfer event handler (handleEvent)
//   "rmtcmd"          the request in the "payload" text to the command channel
//   "rmtresp"         the response in the "payload" text to the command channel
//
// Every other type ("transfer_progress_event" among them), text that is not JSON and JSON without
// "type" end in the base's trace line "Failed to handle websocket message: ..."; a frame whose record
// does not parse is dropped after the converter's error line; errors while handing a command over
// give "Failed to handle command request: " (or "... response: ") + the frame (secrets masked) +
// ". Error: " + why. A malformed frame never reaches a callback.
//
// Sessions: on each connection (the connected notification while the state is CONNECTED) one
// "begin_session" {"session_name": "TessarinWatchdog"} is posted and the state becomes
// BEGINNING_SESSION; it is not repeated when no answer comes.
//
// Threads: every frame, the connected and the closed notification are handled on the connector's
// delivery worker, one at a time in arrival order. The quit callback and the transfer event handler
// run there, synchronously, so they must return promptly and must not stop the link; the link-closed
// callback likewise (it is the connector's). Each member has its own lock, held while it is used:
// a clearer waits until a delivery that uses the member has returned, and a callback must not set or
// clear its own member.
//
// Lifecycle: configure once, start once, stop once for good (stop and the destructor: the sending
// worker ends after what was queued, the connector's callbacks are removed, the connector stops).
// Not from a thread of the link.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "logging/Logger.h"
#include "modules/WSConnectorMessageDispatcher.h"
#include "watchdog/WSWatchdogConnector.h"

class IRemoteCmdChannel;
class TransferEventMapper;

class WSWatchdogMessageDispatcher : public WSConnectorMessageDispatcher {
 public:
  using Callback = std::function<void()>;

  explicit WSWatchdogMessageDispatcher(const fileops::FilePath& executableFolder);
  explicit WSWatchdogMessageDispatcher(std::shared_ptr<AppEnvironment> environment);
  ~WSWatchdogMessageDispatcher() override;

  // Installs the connector's connected and message callbacks, then configures it.
  void configure(std::uint16_t port, const std::string& analyticsUrl);
  // The sending worker, then the connector.
  void start();
  void stop();

  void setLinkClosedCallback(Callback callback);
  void clearLinkClosedCallback();
  void setQuitCallback(Callback callback);
  void clearQuitCallback();
  void setTransferEventHandler(std::shared_ptr<TransferEventMapper> handler);
  void clearTransferEventHandler();
  void setCommandChannel(std::shared_ptr<IRemoteCmdChannel> channel);
  void clearCommandChannel();

  bool sendJson(const Json::Value& value) override;

  const std::shared_ptr<WSWatchdogConnector>& connector() const { return connector_; }

 private:
  void startSession();
  void onSessionEstablished(const Json::Value& frame);
  void onSystemStatus(const Json::Value& frame);
  void onTransferEvent(const Json::Value& frame);
  void handleCommandRequest(const Json::Value& frame);
  void handleCommandResponse(const Json::Value& frame);
  // Hands the envelope in the frame's "payload" text to the channel's entry, under the channel lock.
  using CommandEntry = std::function<void(IRemoteCmdChannel& channel, std::string payload)>;
  void handOverCommand(const Json::Value& frame, const char* type, const char* what, const CommandEntry& entry);

  std::shared_ptr<WSWatchdogConnector> connector_;
  Callback quitCallback_;
  std::shared_ptr<TransferEventMapper> transferEventHandler_;
  std::shared_ptr<IRemoteCmdChannel> commandChannel_;
  std::mutex quitMutex_;
  std::mutex handlerMutex_;
  std::mutex channelMutex_;
  LoggerPtr log_;
};
