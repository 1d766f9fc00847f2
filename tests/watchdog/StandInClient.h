#pragma once
// The transfer client as the watchdog's tests play it, on the project's link test server: the link's
// certificate (from an application folder that holds it as the real client leaves it), an answer to
// "begin_session" (a "session_event" of the test's state with the session id "s-1"), and an answer
// to each "rmtcmd" as the test's script says. It keeps every frame it received, as JSON.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/AppEnvironment.h"
#include "config/JsonValueHelper.h"
#include "modules/Command.h"
#include "modules/WSConnector.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/JsonText.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace watchdog_test {

inline const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

// An application folder with the link's certificate and key stored as the transfer client stores them.
struct LinkFolder {
  LinkFolder() {
    link_test::useTestInstallationKeys();
    environment = AppEnvironment::create(fileops::FilePath(folder.path()));
    link_test::writeSealed(environment->getCertFile(), linkCertificate().certificatePem);
    link_test::writeSealed(environment->getKeyFile(), linkCertificate().keyPem);
  }
  TempFolder folder;
  std::shared_ptr<AppEnvironment> environment;
};

class StandInClient {
 public:
  // The status to answer a command with; empty: no answer.
  using Script = std::function<std::string(const CommandRequest& request)>;

  explicit StandInClient(std::uint16_t port = 0, std::string sessionState = "begun", Script script = {})
      : state_(std::make_shared<State>()) {
    state_->sessionState = std::move(sessionState);
    state_->script = std::move(script);
    const std::shared_ptr<State> state = state_;
    server_ = std::make_unique<LinkTestServer>(
        LinkTestServer::Tls{linkCertificate().certificatePem, linkCertificate().keyPem,
                            linkCertificate().certificatePem},
        port, [state](const std::string& text) { return state->answer(text); });
    server_->waitListening();
  }

  void setScript(Script script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
  }
  std::uint16_t port() const { return server_->listenPort(); }
  LinkTestServer& server() { return *server_; }

  // The received "cmd" frames of that command, in arrival order.
  std::vector<Json::Value> frames(const std::string& command) const {
    std::vector<Json::Value> found;
    for (const std::string& text : server_->received()) {
      const Json::Value frame = jsonOf(text, false);
      if (frame["cmd"].asString() == command) found.push_back(frame);
    }
    return found;
  }
  // The command requests the watchdog sent, read from their "rmtcmd" frames.
  std::vector<CommandRequest> requests() const {
    std::vector<CommandRequest> found;
    for (const Json::Value& frame : frames("rmtcmd")) found.emplace_back(frame["params"]["payload"].asString());
    return found;
  }
  void send(const Json::Value& frame) { server_->sendAll(WSConnector::toJsonText(frame)); }
  void sendText(const std::string& text) { server_->sendAll(text); }
  void closeAll() { server_->closeAll(); }

  static Json::Value transferEvent(const std::string& id, const std::string& category, unsigned code,
                                   const std::string& type) {
    Json::Value frame;
    frame["type"] = "transfer_event";
    frame["transfer_id"] = id;
    frame["category"] = category;
    frame["code"] = code;
    frame["code_msg"] = "";
    frame["transferType"] = type;
    return frame;
  }
  static Json::Value systemStatus(const std::string& status) {
    Json::Value frame;
    frame["type"] = "system_status";
    frame["status"] = status;
    return frame;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string sessionState;
    Script script;

    std::string answer(const std::string& text) {
      const Json::Value frame = jsonOf(text, false);
      const std::string command = frame["cmd"].asString();
      std::lock_guard<std::mutex> lock(mutex);
      if (command == "begin_session") {
        Json::Value reply;
        reply["type"] = "session_event";
        reply["state"] = sessionState;
        reply["_sid"] = "s-1";
        return WSConnector::toJsonText(reply);
      }
      if (command != "rmtcmd" || !script) return std::string();
      auto request = std::make_shared<CommandRequest>(frame["params"]["payload"].asString());
      const std::string status = script(*request);
      if (status.empty()) return std::string();
      CommandResponse response(request);
      response.setStatus(status);
      Json::Value reply;
      reply["type"] = "rmtresp";
      reply["payload"] = response.toJson();
      return WSConnector::toJsonText(reply);
    }
  };

  std::shared_ptr<State> state_;
  std::unique_ptr<LinkTestServer> server_;
};

}  // namespace watchdog_test
