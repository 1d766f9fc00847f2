#pragma once
// A remote command channel for client tests: keeps the registered handlers, runs one on request,
// records every response sent and every request and response handed to it from the link.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"

struct RecordingChannel : IRemoteCmdChannel {
  void sendRequest(std::shared_ptr<CommandRequest>, ResponseCallback) override {}
  void sendResponse(std::shared_ptr<CommandResponse> response) override {
    std::lock_guard<std::mutex> lock(mutex);
    sentResponses.push_back(response);
  }
  void registerCommandHandler(const std::string& name, CommandHandler handler) override { handlers[name] = handler; }
  void unregisterCommandHandler(const std::string& name) override { handlers.erase(name); }
  void removeCallback(const std::string&) override {}
  void onRecvRequest(std::shared_ptr<CommandRequest> request) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
  }
  void onRecvResponse(std::shared_ptr<CommandResponse> response) override {
    std::lock_guard<std::mutex> lock(mutex);
    responses.push_back(response);
  }

  // Runs the registered handler of name with a request carrying payload; the response it sent last.
  std::shared_ptr<CommandResponse> command(const std::string& name, const std::string& payload) {
    auto request = std::make_shared<CommandRequest>();
    request->setCommandName(name);
    request->setSessionName("TessarinUser");
    request->setPayload(payload);
    handlers.at(name)(request);
    std::lock_guard<std::mutex> lock(mutex);
    return sentResponses.empty() ? nullptr : sentResponses.back();
  }

  std::map<std::string, CommandHandler> handlers;
  std::mutex mutex;
  std::vector<std::shared_ptr<CommandResponse>> sentResponses;
  std::vector<std::shared_ptr<CommandRequest>> requests;     // received from the link
  std::vector<std::shared_ptr<CommandResponse>> responses;   // received from the link
};
