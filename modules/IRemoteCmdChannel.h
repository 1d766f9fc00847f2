#pragma once
// IRemoteCmdChannel: how the modules of a process send commands to its peer on the local link and
// answer the commands they receive. Registered in the ServiceContainer as IRemoteCmdChannel.
//
// - sendRequest: the callback is called at most once, on a thread of the channel, with the peer's
//   response or with a synthesised "timeout" response; a request without a callback is not sent.
// - registerCommandHandler: the handler runs on a new thread for every received request of that name
//   and answers with sendResponse; the channel never answers by itself. The first handler of a name
//   stays.
// - removeCallback: the callback of that request is forgotten and will not be called.
// - onRecvRequest / onRecvResponse: called by the local-link code with every received "rmtcmd" and
//   "rmtresp" envelope; they return at once.
// Handlers and callbacks run with no lock of the channel held, so they may call it again; they should
// not let exceptions escape (the channel catches and logs them).

#include <functional>
#include <memory>
#include <string>

#include "modules/Command.h"

class IRemoteCmdChannel {
 public:
  using ResponseCallback = std::function<void(std::shared_ptr<CommandResponse>)>;
  using CommandHandler = std::function<void(std::shared_ptr<CommandRequest>)>;

  virtual ~IRemoteCmdChannel() = default;
  virtual void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) = 0;
  virtual void sendResponse(std::shared_ptr<CommandResponse> response) = 0;
  virtual void registerCommandHandler(const std::string& commandName, CommandHandler handler) = 0;
  virtual void unregisterCommandHandler(const std::string& commandName) = 0;
  virtual void removeCallback(const std::string& commandId) = 0;
  virtual void onRecvRequest(std::shared_ptr<CommandRequest> request) = 0;
  virtual void onRecvResponse(std::shared_ptr<CommandResponse> response) = 0;
};
