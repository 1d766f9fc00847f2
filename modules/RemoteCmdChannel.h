#pragma once
// RemoteCmdChannel: the remote command channel module ("CmdChannel", registered as
// IRemoteCmdChannel). It matches each response to its request by command id, runs the handler
// registered for the name of each received request, and gives each sent request a time-out after
// which its callback gets a synthesised response: status "timeout", with the request's id, name,
// session name and payload.
//
// Its own sending path is the transfer client's: a request goes, with session name "TessarinUser"
// (requestSessionName, set by sendRequest before the request's timer starts; nothing changes a request
// after that), and a
// response, with its own session name, as the styled frame {"payload": envelope text, "type":
// "rmtcmd"|"rmtresp"} to every session of that name (ISessionController::findSessionsByName); other
// processes replace sendRequestToPeer and sendResponseToPeer.
//
// Time-out: the threshold in seconds given to each new timer is 30 after construction, the configured
// "rest-call-timeout" (IJsonConfig::getRestCallTimeout, at least 30) after initialize, 0 after stop (a
// request sent then times out at once); setTimeoutThreshold replaces it. setSecondLength sets how
// long one second of a time-out lasts (one second, except in tests).
//
// Guarantees:
// - Each callback is called at most once: the response and the time-out each take the callback entry
//   under the callbacks mutex, and only the one that finds it delivers. stop drops every pending
//   callback; removeCallback drops one (its timer later expires without effect).
// - Handlers, callbacks and time-outs run on threads of their own, none with a channel lock held. The
//   channel's state is shared with them, and cleanup and the destructor wait until every one of them
//   has ended (except the calling thread when it is one of them), so none runs on a destroyed channel
//   or, as the controller stops every module before its cleanup, on a destroyed owner. An exception a
//   handler or callback lets escape is logged and dropped.
// - Every frame or command text that goes into a log line is masked (TransferConfigMask) and, like the
//   ids and names of commands, shown on one line with its control characters escaped.
//
// Locks: the callbacks, handlers and timers maps have one mutex each, never two held together. A timer
// is destroyed (cancelled and joined) under the timers mutex, which its worker never takes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "modules/AgentCommand.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/base/IProcessModule.h"

class RemoteCmdChannel : public IProcessModule, public IRemoteCmdChannel {
 public:
  RemoteCmdChannel();
  RemoteCmdChannel(const RemoteCmdChannel&) = delete;
  RemoteCmdChannel& operator=(const RemoteCmdChannel&) = delete;
  // stop, then waits for the channel's running threads.
  ~RemoteCmdChannel() override;

  std::string getModuleName() override { return "CmdChannel"; }
  // Takes the threshold from the configuration; the container's std::out_of_range when no IJsonConfig
  // is registered.
  void initialize() override;
  void start() override;
  // Threshold 0, every timer cancelled, every callback and handler forgotten.
  void stop() override;
  // Waits until no handler, callback or time-out of the channel runs any more.
  void cleanup() override;

  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override;
  void sendResponse(std::shared_ptr<CommandResponse> response) override;
  void registerCommandHandler(const std::string& commandName, CommandHandler handler) override;
  void unregisterCommandHandler(const std::string& commandName) override;
  void removeCallback(const std::string& commandId) override;
  void onRecvRequest(std::shared_ptr<CommandRequest> request) override;
  void onRecvResponse(std::shared_ptr<CommandResponse> response) override;

  // Replaces the threshold given to later timers (debug "set timeout threshold from  <old> to <new>").
  void setTimeoutThreshold(std::int32_t seconds);
  std::int32_t getTimeoutThreshold() const;
  // For the timers of later requests.
  void setSecondLength(std::chrono::milliseconds length);

 protected:
  // Sends the frame on every session of that name (errors are logged, never reported).
  virtual void sendToSession(const std::string& frame, const std::string& sessionName);
  // Starts the request's timer, then sendRequestToPeer: the time-out also covers the sending.
  virtual void sendRequestTimed(const std::shared_ptr<CommandRequest>& request);
  // The configured time-out in seconds.
  virtual std::int32_t readTimeout();
  virtual void sendRequestToPeer(const std::shared_ptr<CommandRequest>& request);
  virtual void sendResponseToPeer(const std::shared_ptr<CommandResponse>& response);
  // The session name every sent request carries: "TessarinUser".
  virtual const char* requestSessionName() const;

  // The trace line "sendRequest cmd[id:<id>,name:<name>,payload:<masked envelope>]".
  void logSentRequest(const CommandRequest& request) const;
  // The "cmd" frame of a peer process that carries the envelope: command "rmtcmd" or "rmtresp" (the
  // envelope's message type), params exactly {"payload": the envelope's text}.
  static AgentCommand linkMessageOf(const Command& command);

  // The channel's own frame: {"payload": the envelope's text, "type": its message type}, styled.
  static std::string makeFrame(const Command& command);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};
