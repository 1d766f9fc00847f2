// Frames that reach the transfer client's dispatcher from a local peer: each input is handled on a
// connection without a session and again on one with a session, beside a user session that receives
// relayed requests. Whatever the frame, every text sent back is one JSON object of an answer type
// (session events one compact line with one line feed), commands reach the channel only with a
// session's name, and no frame ends or replaces the session of another connection.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>

#include "client/WSClientConnection.h"
#include "client/WSClientMessageDispatcher.h"
#include "fuzz/FuzzCmdChannel.h"
#include "fuzz/FuzzSupport.h"
#include "modules/Session.h"
#include "modules/SessionController.h"
#include "modules/TransferTMPIEventBus.h"
#include "modules/base/ServiceContainer.h"

using client::WSClientConnection;
using client::WSClientMessageDispatcher;

namespace {

class Endpoint : public ITextMessageEndpoint {
 public:
  std::error_code queueText(const Handle& connection, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[connection.lock().get()].push_back(text);
    return {};
  }
  std::vector<std::string> take(const Handle& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    const auto found = sent_.find(connection.lock().get());
    if (found == sent_.end()) return texts;
    texts.swap(found->second);
    sent_.erase(found);
    return texts;
  }

 private:
  std::mutex mutex_;
  std::map<void*, std::vector<std::string>> sent_;
};

class Channel : public fuzz::CheckingCmdChannel {
 public:
  Channel() {
    onRequest = [](const CommandRequest& request) { FUZZ_CHECK(!request.getSessionName().empty()); };
    onResponse = [](const CommandResponse& response) { FUZZ_CHECK(!response.getSessionName().empty()); };
  }
};

struct World {
  World() {
    logger::set_all_loggers_level(logger::error);
    bus.initialize();
    ServiceContainer::registerInstance<IAppTransferEventBroker>(&bus);
    ServiceContainer::registerInstance<ISessionController>(&registry);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
  }
  TransferTMPIEventBus bus;
  SessionController registry{Session::factory()};
  Channel channel;
  Endpoint endpoint;
  WSClientMessageDispatcher dispatcher;
};

std::shared_ptr<int> handleObject() { return std::make_shared<int>(0); }

void checkTexts(const std::vector<std::string>& texts, const std::set<std::string>& types) {
  for (const std::string& text : texts) {
    Json::Value value;
    Json::Reader reader;
    FUZZ_CHECK(reader.parse(text, value) && value.isObject());
    FUZZ_CHECK(types.count(value["type"].asString()) == 1);
    if (value["type"].asString() == "session_event") FUZZ_CHECK(text.find('\n') == text.size() - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto userHandle = handleObject();
  const auto user = std::make_shared<WSClientConnection>(world.endpoint, userHandle);
  world.dispatcher.onMessage(user, R"({"type":"cmd","cmd":"begin_session","params":{"session_name":"TessarinUser"}})");
  world.endpoint.take(userHandle);

  const auto peerHandle = handleObject();
  const auto peer = std::make_shared<WSClientConnection>(world.endpoint, peerHandle);
  world.dispatcher.onMessage(peer, text);
  world.dispatcher.onMessage(peer, R"({"type":"cmd","cmd":"begin_session","params":{"session_name":"TessarinWatchdog"}})");
  world.dispatcher.onMessage(peer, text);
  checkTexts(world.endpoint.take(peerHandle), {"session_event", "interactive_request_ok", "interactive_request_failed"});
  checkTexts(world.endpoint.take(userHandle), {"interactive_request"});  // relayed requests only

  // A peer's frames never end or replace another connection's session; its own is the registered one.
  const auto userSession = user->session();
  FUZZ_CHECK(userSession && world.registry.findSession(userSession->id()) == userSession);
  const auto peerSession = peer->session();
  if (peerSession) FUZZ_CHECK(world.registry.findSession(peerSession->id()) == peerSession);
  world.registry.removeAllSessions();
  user->takeSession();
  peer->takeSession();
  return 0;
}
