#pragma once
// A peer process's end of the local link for the client tests: the project's connector (driven by the
// test, see link_test::TestConnector) and a dispatcher that begins a "TessarinUser" session, keeps
// the session id the client answers and records every frame it sends and every session state it
// receives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/AgentCommand.h"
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
  void beginSession() {
    AgentCommand begin("begin_session");
    begin.setParam("session_name", "TessarinUser");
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

  std::shared_ptr<TestConnector> connector;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> states_;
};

}  // namespace link_test
