// The system-command controllers of both processes and the user side of the link, as the peers drive
// them: a run of steps, each a command envelope, an answer or a frame whose text comes from the input.
//   client  "shutdown" (with or without transfers running), "maintenance_shutdown", the user process's
//           answer to a forwarded one, and the transfer manager's "All transfers completed";
//   user    "maintenance_shutdown", the transfer client's answer to "shutdown" (after Quit), a
//           network change reported with any payload, and every frame the user's link reads
//           (WSAgentInterface: commands and answers to the command channel, events, statuses).
// Everything the controllers reach is a stand-in of this target that records what it is given: no
// process is ended, nothing is sent anywhere, no file is written.
//
// Properties:
// - "shutdown" is answered once, with its id: "ok" (after one "shut_down" status to every watchdog
//   session and before one Shutdown) when no transfer runs, else "error" and nothing else;
// - a "maintenance_shutdown" is forwarded to the user process once, with its id, however often it
//   comes while one is under way; after the user's answer and the end of the transfers, the watchdog
//   gets that answer once per request received, and Shutdown is published once;
// - the user process answers "maintenance_shutdown" at once with "ok" and its id, and tells the user
//   interface once; the answer to Quit reaches the user interface once, with Quit's id and the answer's
//   status (and the port named exactly when it was "timeout");
// - a frame of the user's link reaches the command channel only as a request ("rmtcmd") or an answer
//   ("rmtresp"), once, carrying the envelope of the frame's payload;
// - every log line is one line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "client/ITransferManager.h"
#include "client/SystemCommandClientController.h"
#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"
#include "modules/Command.h"
#include "modules/base/IEventNotifier.h"
#include "modules/IMsgProvider.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/ISessionController.h"
#include "modules/ISystemEventBroker.h"
#include "modules/base/ServiceContainer.h"
#include "modules/SessionId.h"
#include "modules/SystemCommand.h"
#include "modules/SystemCommandUserController.h"
#include "modules/WSAgentInterface.h"
#include "modules/ITransferEventDelegator.h"

namespace {

struct Channel : IRemoteCmdChannel {
  struct Sent {
    std::shared_ptr<CommandRequest> request;
    ResponseCallback callback;
  };
  std::vector<Sent> sent;
  std::vector<std::shared_ptr<CommandResponse>> responses;
  std::vector<std::shared_ptr<CommandRequest>> received;
  std::vector<std::shared_ptr<CommandResponse>> answers;
  std::map<std::string, CommandHandler> handlers;
  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override {
    sent.push_back({std::move(request), std::move(callback)});
  }
  void sendResponse(std::shared_ptr<CommandResponse> response) override { responses.push_back(std::move(response)); }
  void registerCommandHandler(const std::string& name, CommandHandler handler) override { handlers[name] = handler; }
  void unregisterCommandHandler(const std::string& name) override { handlers.erase(name); }
  void removeCallback(const std::string&) override {}
  void onRecvRequest(std::shared_ptr<CommandRequest> request) override { received.push_back(std::move(request)); }
  void onRecvResponse(std::shared_ptr<CommandResponse> response) override { answers.push_back(std::move(response)); }
  void clear() {
    sent.clear();
    responses.clear();
    received.clear();
    answers.clear();
  }
};

struct Notifier : IEventNotifier {
  std::map<int32_t, std::pair<UserCommandType, UserCommandHandler>> subscribers;
  int32_t next = 0;
  std::vector<UserCommandMessage> published;
  std::vector<UserCommandMessage> responses;
  SubscriptionId subscribe(UserCommandType type, UserCommandHandler handler) override {
    subscribers[next] = {type, std::move(handler)};
    return SubscriptionId{next++, type};
  }
  void unsubscribe(const SubscriptionId& subscription) override { subscribers.erase(subscription.id); }
  void publish(const UserCommandMessage& message) override { published.push_back(message); }
  void sendRequest(const UserCommandMessage&, UserCommandHandler) override {}
  void sendResponse(const UserCommandMessage& message) override { responses.push_back(message); }
  // Hands the message to its subscribers as the notifier's thread would.
  void deliver(UserCommandType type) {
    const auto copy = subscribers;
    for (const auto& [id, entry] : copy) {
      UserCommandMessage message(type);
      if (entry.first == type) entry.second(message);
    }
  }
};

struct Manager : client::ITransferManager {
  bool running = false;
  int cancels = 0;
  void runTransfer(const std::string&) override {}
  bool hasTransfers() override { return running; }
  std::shared_ptr<TransferId> startUpload(const client::RunTransferTask&) override { return nullptr; }
  std::shared_ptr<TransferId> startDownload(const client::RunTransferTask&) override { return nullptr; }
  bool removeTransfer(const std::string&) override { return false; }
  void cancelAll() override { ++cancels; }
};

struct WatchdogSession : ISession {
  std::vector<Json::Value> frames;
  SessionId id() const override { return SessionId("watchdog"); }
  std::string name() const override { return "TessarinWatchdog"; }
  bool send(const Json::Value& value) override {
    frames.push_back(value);
    return true;
  }
  bool send(const std::string&) override { return true; }
};

struct Sessions : ISessionController {
  std::shared_ptr<WatchdogSession> watchdog = std::make_shared<WatchdogSession>();
  bool present = true;
  std::shared_ptr<ISession> createSession(std::shared_ptr<IClientConnection>, const std::string&) override {
    return nullptr;
  }
  void removeSessionsByName(const std::string&) override {}
  void removeSession(const SessionId&) override {}
  void removeAllSessions() override {}
  std::vector<std::shared_ptr<ISession>> findSessionsByName(const std::string& name) override {
    if (present && name == "TessarinWatchdog") return {watchdog};
    return {};
  }
  std::shared_ptr<ISession> findSession(const SessionId&) override { return nullptr; }
};

struct SystemEvents : ISystemEventBroker {
  int shutdowns = 0;
  void registerSystemCommandHandler(ISystemEventHandler*) override {}
  void removeSystemCommandHandler(ISystemEventHandler*) override {}
  void publishSystemCommand(const SystemCommand& command) override {
    shutdowns += command.type == SystemCommand::Shutdown;
  }
};

struct Messaging : IMsgProvider {
  int leaves = 0;
  void leaveAllSessions() override { ++leaves; }
};

struct Delegator : ITransferEventDelegator {
  int events = 0;
  void addHandler(const std::string&, std::shared_ptr<TransferEventHandler>) override {}
  void removeHandler(const std::string&) override {}
  bool findAutoDeliveryHandler(const std::string&) override { return false; }
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier>) override { ++events; }
  std::string findApiTransfer(const std::string&, const std::string&) override { return ""; }
};

struct World {
  Channel channel;
  Notifier notifier;
  Manager manager;
  Sessions sessions;
  SystemEvents system;
  Messaging messaging;
  Delegator delegator;
  std::unique_ptr<JsonConfig> config;
  std::vector<std::string> lines;
  std::unique_ptr<WSAgentInterface> agent;

  World() {
    const std::string path = fuzz::Scratch::get().write("TessarinClient.json", "{\"api-port\": 10101}");
    config = std::make_unique<JsonConfig>(fileops::FilePath(path));
    config->load();
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<client::ITransferManager>(&manager);
    ServiceContainer::registerInstance<ISessionController>(&sessions);
    ServiceContainer::registerInstance<ISystemEventBroker>(&system);
    ServiceContainer::registerInstance<IMsgProvider>(&messaging);
    ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator);
    ServiceContainer::registerInstance<IJsonConfig>(config.get());
    for (const char* name : {"SystemCommandClientController", "SystemCommandUserController", "WSAgentInterface",
                             "Command", "WSConnectorMessageDispatcher"})
      logger::get_logger(name)->set_level(logger::trace);
    logger::set_line_callback([this](logger::level, const std::string& line) { lines.push_back(line); });
    // The user's link, never connected: the target reads frames into it.
    agent = std::make_unique<WSAgentInterface>(fileops::FilePath(fuzz::Scratch::get().file("user")));
  }
};

World& world() {
  static World w;
  return w;
}

std::shared_ptr<CommandRequest> request(const std::string& text, const char* name) {
  auto made = std::make_shared<CommandRequest>(text);
  if (made->getCommandName().empty()) made->setCommandName(name);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  FuzzedDataProvider input(data, size);
  w.channel.clear();
  w.notifier.published.clear();
  w.notifier.responses.clear();
  w.sessions.watchdog->frames.clear();
  w.lines.clear();
  w.manager.cancels = 0;
  w.system.shutdowns = 0;

  client::SystemCommandClientController clientSide(std::chrono::hours(1));
  SystemCommandUserController userSide([] { return nullptr; });
  userSide.initialize();
  clientSide.start();
  userSide.start();

  std::vector<std::shared_ptr<CommandRequest>> maintenance;  // received by the client, not yet answered
  std::size_t forwarded = 0;
  bool answered = false;  // the user process's answer to the forwarded one came
  for (int step = 0; step < 16 && input.remaining_bytes() > 0; ++step) {
    const int kind = input.ConsumeIntegralInRange<int>(0, 7);
    const std::string text = input.ConsumeRandomLengthString(512);
    const std::size_t responses = w.channel.responses.size();
    if (kind == 0) {  // "shutdown" to the client
      w.manager.running = input.ConsumeBool();
      w.sessions.present = input.ConsumeBool();
      const auto r = request(text, "shutdown");
      const int before = w.system.shutdowns;
      const std::size_t frames = w.sessions.watchdog->frames.size();
      clientSide.onShutdownRequest(r);
      FUZZ_CHECK(w.channel.responses.size() == responses + 1 && w.channel.responses.back()->getCommandId() == r->getCommandId());
      FUZZ_CHECK(w.channel.responses.back()->getStatus() == (w.manager.running ? "error" : "ok"));
      FUZZ_CHECK(w.system.shutdowns == before + (w.manager.running ? 0 : 1));
      FUZZ_CHECK(w.sessions.watchdog->frames.size() == frames + (w.manager.running || !w.sessions.present ? 0 : 1));
    } else if (kind == 1) {  // "maintenance_shutdown" from the watchdog
      const auto r = request(text, "maintenance_shutdown");
      clientSide.onMaintenanceShutdownRequest(r);
      maintenance.push_back(r);
      if (maintenance.size() == 1) {
        ++forwarded;
        FUZZ_CHECK(w.channel.sent.size() == forwarded && w.channel.sent.back().request->getCommandId() == r->getCommandId());
      }
      FUZZ_CHECK(w.channel.sent.size() == forwarded && w.channel.responses.size() == responses);
    } else if (kind == 2 && !w.channel.sent.empty() && w.channel.sent.back().callback) {  // the user's answer
      auto answer = std::make_shared<CommandResponse>(text);
      answer->setCommandId(w.channel.sent.back().request->getCommandId());
      const int cancels = w.manager.cancels;
      w.channel.sent.back().callback(answer);
      if (!maintenance.empty() && !answered) FUZZ_CHECK(w.manager.cancels == cancels + 1);
      answered = answered || !maintenance.empty();
      w.channel.sent.back().callback = nullptr;  // the channel answers a request once
    } else if (kind == 3) {  // the transfer manager: all transfers completed
      const int before = w.system.shutdowns;
      w.notifier.deliver(ALL_TRANSFERS_COMPLETED);
      if (answered) {
        FUZZ_CHECK(w.channel.responses.size() == responses + maintenance.size());
        std::vector<std::string> asked, given;
        for (const auto& r : maintenance) asked.push_back(r->getCommandId());
        for (std::size_t i = responses; i < w.channel.responses.size(); ++i) {
          FUZZ_CHECK(w.channel.responses[i]->getSessionName() == "TessarinWatchdog");
          given.push_back(w.channel.responses[i]->getCommandId());
        }
        std::sort(asked.begin(), asked.end());
        std::sort(given.begin(), given.end());
        FUZZ_CHECK(asked == given);  // one answer per request received
        FUZZ_CHECK(w.system.shutdowns == before + 1);
        maintenance.clear();
        answered = false;
      } else {
        FUZZ_CHECK(w.channel.responses.size() == responses && w.system.shutdowns == before);
      }
    } else if (kind == 4) {  // "maintenance_shutdown" to the user process
      const auto r = request(text, "maintenance_shutdown");
      const std::size_t published = w.notifier.published.size();
      userSide.onMaintenanceShutdown(r);
      FUZZ_CHECK(w.channel.responses.size() == responses + 1);
      FUZZ_CHECK(w.channel.responses.back()->getCommandId() == r->getCommandId() && w.channel.responses.back()->getStatus() == "ok");
      FUZZ_CHECK(w.notifier.published.size() == published + 1 &&
                 w.notifier.published.back().getUserCommandType() == MAINTENANCE_SHUTDOWN);
    } else if (kind == 5) {  // the client's answer to Quit
      UserCommandMessage quit(QUIT);
      quit.setId("quit-" + std::to_string(step));
      const auto answer = std::make_shared<CommandResponse>(text);
      const std::size_t replies = w.notifier.responses.size();
      userSide.onShutdownResponse(answer, quit);
      FUZZ_CHECK(w.notifier.responses.size() == replies + 1);
      const UserCommandMessage& reply = w.notifier.responses.back();
      FUZZ_CHECK(reply.getId() == quit.getId() && reply.getStatus() == answer->getStatus());
      FUZZ_CHECK((reply.getValue("quitError").find("port 10101") != std::string::npos) == (answer->getStatus() == "timeout"));
    } else if (kind == 6) {  // a network change with any payload
      UserCommandMessage change(NETWORK_IP_CHANGED);
      change.setPayload(text);
      const std::size_t sent = w.channel.sent.size();
      userSide.onNetworkChanged(change);
      FUZZ_CHECK(w.channel.sent.size() == sent + 1 && w.channel.sent.back().request->getCommandName() == "network_changed");
      w.channel.sent.pop_back();
    } else {  // a frame of the user's link
      const std::size_t received = w.channel.received.size(), answers = w.channel.answers.size();
      w.agent->onMessage(text);
      Json::Value frame;
      const bool parsed = JsonValueHelper::parseText(text, frame, false) && frame.isObject() && frame["type"].isString();
      // (A payload that is an object or an array does not read as text: the frame is dropped.)
      const bool readable = parsed && !frame["payload"].isObject() && !frame["payload"].isArray();
      const std::string type = readable ? frame["type"].asString() : "";
      FUZZ_CHECK(w.channel.received.size() == received + (type == "rmtcmd" ? 1 : 0));
      FUZZ_CHECK(w.channel.answers.size() == answers + (type == "rmtresp" ? 1 : 0));
      if (type == "rmtcmd")
        FUZZ_CHECK(w.channel.received.back()->toJson() == CommandRequest(frame["payload"].asString()).toJson());
      if (type == "rmtresp")
        FUZZ_CHECK(w.channel.answers.back()->toJson() == CommandResponse(frame["payload"].asString()).toJson());
    }
  }
  for (const std::string& line : w.lines) FUZZ_CHECK(line.substr(0, line.size() - 1).find_first_of("\r\n") == std::string::npos);
  userSide.stop();
  clientSide.stop();
  return 0;
}
