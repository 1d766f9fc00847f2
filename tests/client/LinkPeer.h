#pragma once
// A peer process's end of the local link for the client tests: the project's connector (driven by the
// test, see link_test::TestConnector) and a dispatcher that begins a session ("TessarinUser" unless
// named), keeps the session id the client answers, records every frame it sends, every session state
// it receives and every frame of the kinds the client sends a peer (command responses and requests,
// transfer and progress events, system status, relayed browser requests), and sends remote commands and waits for their
// answers.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/AgentCommand.h"
#include "modules/Command.h"
#include "modules/WSConnectorMessageDispatcher.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/support/PollUntil.h"

namespace link_test {

class LinkPeer : public WSConnectorMessageDispatcher {
 public:
  LinkPeer(std::shared_ptr<AppEnvironment> environment, std::uint16_t port)
      : connector(std::make_shared<TestConnector>(std::move(environment), port)) {
    registerHandler("session_event", [this](Json::Value& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(frame["state"].asString());
      if (frame["state"].asString() == "begun") {
        setSessionId(frame["_sid"].asString());
        connector->setStatus(SESSION_IN_PROGRESS);
      }
    });
    for (const char* type :
         {"rmtresp", "rmtcmd", "transfer_event", "transfer_progress_event", "system_status", "interactive_request"}) {
      registerHandler(type, [this](Json::Value& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
      });
    }
    connector->setMessageCallback([this](const WSConnector::MessagePtr& message) { onMessage(message); });
    connector->run();
  }
  ~LinkPeer() override {
    stop();
    connector->shutDown();
  }

  bool sendJson(const Json::Value& value) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(WSConnector::toJsonText(value));
    }
    return connector->sendJson(value);
  }
  // Connects and waits for the outcome.
  bool connect() {
    connector->setStatus(NOT_CONNECTED);
    connector->attemptConnection();
    pollUntil([&] { return connector->getStatus() != CONNECTING; });
    return connector->getStatus() == CONNECTED;
  }
  void beginSession(const std::string& name = "TessarinUser") {
    AgentCommand begin("begin_session");
    begin.setParam("session_name", name);
    post(begin);
    connector->setStatus(BEGINNING_SESSION);
  }
  bool waitSession() { return pollUntil([&] { return connector->getStatus() == SESSION_IN_PROGRESS; }); }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  // The received frames whose "type" is `type`, in arrival order.
  std::vector<Json::Value> frames(const std::string& type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json::Value> found;
    for (const Json::Value& frame : frames_)
      if (frame["type"].asString() == type) found.push_back(frame);
    return found;
  }
  // Sends the remote command `name` with `payload` in an "rmtcmd" frame and waits for the client's
  // answer to it; nullptr when none came within `limit`.
  std::shared_ptr<CommandResponse> request(const std::string& name, const std::string& payload,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    CommandRequest request;
    request.setCommandName(name);
    request.setPayload(payload);
    AgentCommand command("rmtcmd");
    command.setParam("payload", request.toJson());
    post(command);
    std::shared_ptr<CommandResponse> answer;
    pollUntil(
        [&] {
          for (const Json::Value& frame : frames("rmtresp")) {
            auto response = std::make_shared<CommandResponse>(frame["payload"].asString());
            if (response->getCommandId() == request.getCommandId()) {
              answer = response;
              return true;
            }
          }
          return false;
        },
        limit);
    return answer;
  }

  std::shared_ptr<TestConnector> connector;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> states_;
  std::vector<Json::Value> frames_;
};

}  // namespace link_test
