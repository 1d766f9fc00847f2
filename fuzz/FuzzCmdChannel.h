#pragma once
// A remote command channel for the fuzz targets of the local link: it sends nothing and hands each
// received request and response to the target's check.

#include <functional>
#include <memory>
#include <string>

#include "modules/IRemoteCmdChannel.h"

namespace fuzz {

class CheckingCmdChannel : public IRemoteCmdChannel {
 public:
  std::function<void(const CommandRequest&)> onRequest = [](const CommandRequest&) {};
  std::function<void(const CommandResponse&)> onResponse = [](const CommandResponse&) {};

  void sendRequest(std::shared_ptr<CommandRequest>, ResponseCallback) override {}
  void sendResponse(std::shared_ptr<CommandResponse>) override {}
  void registerCommandHandler(const std::string&, CommandHandler) override {}
  void unregisterCommandHandler(const std::string&) override {}
  void removeCallback(const std::string&) override {}
  void onRecvRequest(std::shared_ptr<CommandRequest> request) override { onRequest(*request); }
  void onRecvResponse(std::shared_ptr<CommandResponse> response) override { onResponse(*response); }
};

}  // namespace fuzz
