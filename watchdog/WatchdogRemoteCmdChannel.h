#pragma once
// WatchdogRemoteCmdChannel: the watchdog's remote command channel ("CmdChannel"). Everything is the
// common channel's (response callbacks by command id, time-outs, handlers by name) except:
//
// - the time-out is the one given at construction (the configured "rest-call-timeout"), taken by
//   initialize, not read through the module registry;
// - every request carries the session name "TessarinWatchdog";
// - requests and responses leave through the dispatcher as "cmd" frames "rmtcmd" or "rmtresp" with
//   params exactly {"payload": the envelope's text}. Sending only queues the frame; a frame the link
//   cannot send is lost, and a request so lost ends in its "timeout" response.
//
// The channel holds the dispatcher weakly (the dispatcher holds the channel): once the dispatcher is
// gone a send writes the debug line "cannot get dispatcher to send command" and is dropped.
//
// The watchdog registers no command handler, so a request from the transfer client is logged by the
// channel and never answered.

#include <chrono>
#include <cstdint>
#include <memory>

#include "logging/Logger.h"
#include "modules/RemoteCmdChannel.h"

class WSWatchdogMessageDispatcher;

class WatchdogRemoteCmdChannel : public RemoteCmdChannel {
 public:
  // `secondLength`: how long one second of the time-out lasts (one second, except in tests).
  WatchdogRemoteCmdChannel(const std::shared_ptr<WSWatchdogMessageDispatcher>& dispatcher,
                           std::uint32_t timeoutSeconds,
                           std::chrono::milliseconds secondLength = std::chrono::seconds(1));

 protected:
  std::int32_t readTimeout() override;
  const char* requestSessionName() const override;
  void sendRequestToPeer(const std::shared_ptr<CommandRequest>& request) override;
  void sendResponseToPeer(const std::shared_ptr<CommandResponse>& response) override;

 private:
  void postCommand(const AgentCommand& message);

  std::weak_ptr<WSWatchdogMessageDispatcher> dispatcher_;
  const std::uint32_t timeoutSeconds_;
  LoggerPtr log_;
};
