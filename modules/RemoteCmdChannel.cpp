#include "modules/RemoteCmdChannel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <json/value.h>

#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "modules/ISessionController.h"
#include "modules/RemoteCmdTimer.h"
#include "modules/base/ServiceContainer.h"

namespace {

// A command or frame text for a log line: its secrets masked and on one line (the styled envelope
// spans several, and a peer's text may hold any control character).
std::string maskedLine(const std::string& text) { return logger::escaped(TransferConfigMask::mask(text)); }

constexpr std::int32_t kDefaultTimeoutSeconds = 30;

}  // namespace

// The state that the channel's threads share with it: they hold it by shared_ptr (the timers by
// weak_ptr), so it outlives the channel object whenever one of them still runs.
struct RemoteCmdChannel::Core : std::enable_shared_from_this<Core> {
  struct CallbackEntry {
    ResponseCallback callback;
    std::shared_ptr<CommandRequest> request;
  };

  LoggerPtr log = logger::get_logger("CmdChannel");
  std::map<std::string, CallbackEntry> callbacks;
  std::map<std::string, CommandHandler> handlers;
  std::map<std::string, std::shared_ptr<RemoteCmdTimer>> timers;
  std::atomic<std::int32_t> threshold{kDefaultTimeoutSeconds};
  std::atomic<std::chrono::milliseconds::rep> secondLength{1000};
  std::mutex callbacksMutex;
  std::mutex handlersMutex;
  std::mutex timersMutex;

  // The threads running a handler, a callback or a time-out: counted while their work runs, and
  // joined once it has ended (by the next spawn, or by waitIdle), never left detached: a thread's end,
  // with the destruction of its thread_local objects, is ordered before whatever follows the join.
  std::mutex activityMutex;
  std::condition_variable idle;
  int active = 0;
  std::mutex threadsMutex;
  std::map<std::uint64_t, std::thread> running;  // by their key, while their work runs
  std::vector<std::thread> ended;                // their work done: to be joined
  std::uint64_t nextThread = 0;

  // The core whose thread the current thread is, if any.
  static thread_local const Core* current;

  // Runs `work` on a new thread; std::system_error when it cannot be created.
  void spawn(std::function<void()> work) {
    joinEnded();
    {
      std::lock_guard<std::mutex> lock(activityMutex);
      ++active;
    }
    try {
      // Under the lock: the new thread's retire waits until its handle is in `running`.
      std::lock_guard<std::mutex> lock(threadsMutex);
      const std::uint64_t key = nextThread++;
      running.emplace(key, std::thread([self = shared_from_this(), work = std::move(work), key]() mutable {
        current = self.get();
        try {
          work();
        } catch (const std::exception& e) {
          if (self->log->is_enabled(logger::error)) self->log->error("remote command thread ended with exception: ", e.what());
        } catch (...) {
          if (self->log->is_enabled(logger::error)) self->log->error("remote command thread ended with an unknown exception");
        }
        work = nullptr;  // the handler's or callback's captures go before the channel may be told idle
        self->retire(key);
        self->finished();
      }));
    } catch (...) {
      finished();
      throw;
    }
  }

  // On the thread itself, its work done: its handle moves to the ones to join.
  void retire(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(threadsMutex);
    auto found = running.find(key);
    if (found == running.end()) return;
    ended.push_back(std::move(found->second));
    running.erase(found);
  }

  // Joins the threads whose work has ended (they are past it or about to return), outside the lock.
  void joinEnded() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(threadsMutex);
      done.swap(ended);
    }
    for (std::thread& thread : done) join(thread);
  }

  // A thread may hold the last reference to the core, and so run its destructor: it cannot join
  // itself, and ends on its own right after.
  static void join(std::thread& thread) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }

  ~Core() {
    for (auto& entry : running) join(entry.second);
    for (std::thread& thread : ended) join(thread);
  }

  void finished() {
    std::lock_guard<std::mutex> lock(activityMutex);
    if (--active == 0) idle.notify_all();
  }

  void waitIdle() {
    const int own = current == this ? 1 : 0;
    {
      std::unique_lock<std::mutex> lock(activityMutex);
      idle.wait(lock, [&] { return active <= own; });
    }
    joinEnded();
  }

  // Removes and returns the entry of `id`; the caller holds callbacksMutex.
  CallbackEntry takeCallback(const std::string& id) {
    auto found = callbacks.find(id);
    if (found == callbacks.end()) {
      if (!callbacks.empty() && log->is_enabled(logger::debug))
        log->debug("did not find the corresponding request command callback [id:", logger::escaped(id), "]");
      return CallbackEntry();
    }
    if (log->is_enabled(logger::trace)) log->trace("Get call back[id:", logger::escaped(id), "]");
    CallbackEntry entry = std::move(found->second);
    callbacks.erase(found);
    return entry;
  }

  void removeTimer(const std::string& id) {
    std::lock_guard<std::mutex> lock(timersMutex);
    auto found = timers.find(id);
    if (found == timers.end()) return;
    found->second->cancel();
    timers.erase(found);
  }

  void cancelAllTimers() {
    threshold = 0;
    std::lock_guard<std::mutex> lock(timersMutex);
    for (auto& timer : timers) timer.second->cancel();
    timers.clear();
  }

  // On the expired timer's worker: the time-out work moves to a thread of its own, because it
  // destroys the timer, whose destructor joins that worker.
  static void callTimeoutMonitor(const std::weak_ptr<Core>& weak, const std::string& id) {
    const std::shared_ptr<Core> self = weak.lock();
    if (!self) return;
    if (self->log->is_enabled(logger::trace)) self->log->trace("call timeout monitor [ command id: ", id, "]");
    try {
      self->spawn([core = self.get(), id] { core->handleTimeout(id, true); });
    } catch (const std::exception& e) {
      // No thread: the callback is still owed its "timeout"; it gets it here, and the timer stays in
      // the map until a response, a new request of that id or stop removes it.
      if (self->log->is_enabled(logger::error))
        self->log->error("cannot start the time-out work of command [id:", logger::escaped(id), "]: ", e.what());
      self->handleTimeout(id, false);
    }
  }

  void handleTimeout(const std::string& id, bool dropTimer) {
    if (dropTimer) removeTimer(id);
    CallbackEntry entry;
    {
      std::lock_guard<std::mutex> lock(callbacksMutex);
      entry = takeCallback(id);
    }
    if (!entry.callback) {
      if (log->is_enabled(logger::trace)) log->trace("Command [", logger::escaped(id), "] already got response before timeout");
      return;
    }
    if (log->is_enabled(logger::trace)) log->trace("Command Time Out[id:", logger::escaped(id), "]");
    auto response = std::make_shared<CommandResponse>(entry.request);
    response->setStatus(CommandStatus::TIMEOUT);
    if (entry.request) response->setPayload(entry.request->getPayload());
    entry.callback(response);
  }
};

thread_local const RemoteCmdChannel::Core* RemoteCmdChannel::Core::current = nullptr;

RemoteCmdChannel::RemoteCmdChannel() : core_(std::make_shared<Core>()) {}

RemoteCmdChannel::~RemoteCmdChannel() {
  stop();
  core_->waitIdle();
}

void RemoteCmdChannel::initialize() {
  if (core_->log->is_enabled(logger::debug)) core_->log->debug("CmdChannel : ", "Initialize");
  core_->threshold = readTimeout();
}

void RemoteCmdChannel::start() {
  if (core_->log->is_enabled(logger::debug)) core_->log->debug("CmdChannel : ", "Started");
}

void RemoteCmdChannel::stop() {
  if (core_->log->is_enabled(logger::debug)) core_->log->debug("CmdChannel : ", "Stop");
  core_->cancelAllTimers();
  {
    std::lock_guard<std::mutex> lock(core_->callbacksMutex);
    core_->callbacks.clear();
  }
  std::lock_guard<std::mutex> lock(core_->handlersMutex);
  core_->handlers.clear();
}

void RemoteCmdChannel::cleanup() { core_->waitIdle(); }

void RemoteCmdChannel::setTimeoutThreshold(std::int32_t seconds) {
  const std::int32_t old = core_->threshold.exchange(seconds);
  if (core_->log->is_enabled(logger::debug)) core_->log->debug("set timeout threshold from  ", old, " to ", seconds);
}

std::int32_t RemoteCmdChannel::getTimeoutThreshold() const { return core_->threshold; }

void RemoteCmdChannel::setSecondLength(std::chrono::milliseconds length) { core_->secondLength = length.count(); }

const char* RemoteCmdChannel::requestSessionName() const { return SessionNames::USER; }

void RemoteCmdChannel::logSentRequest(const CommandRequest& request) const {
  const LoggerPtr& log = core_->log;
  if (log->is_enabled(logger::trace))
    log->trace("sendRequest cmd[id:", logger::escaped(request.getCommandId()), ",name:",
               logger::escaped(request.getCommandName()), ",payload:", maskedLine(request.toJson()), "]");
}

AgentCommand RemoteCmdChannel::linkMessageOf(const Command& command) {
  AgentCommand message(command.messageType());
  message.setParam("payload", command.toJson());
  return message;
}

std::int32_t RemoteCmdChannel::readTimeout() {
  const std::uint32_t seconds = ServiceContainer::resolve<IJsonConfig>()->getRestCallTimeout();
  return seconds > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(seconds);
}

std::string RemoteCmdChannel::makeFrame(const Command& command) {
  Json::Value frame(Json::objectValue);
  frame["type"] = command.messageType();
  frame["payload"] = command.toJson();
  return JsonValueHelper::styledText(frame);
}

void RemoteCmdChannel::sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) {
  const LoggerPtr& log = core_->log;
  if (!request) {
    if (log->is_enabled(logger::debug)) log->debug("invalid command request pointer");
    return;
  }
  if (!callback) {
    if (log->is_enabled(logger::debug)) log->debug("invalid callback pointer");
    return;
  }
  // Before the request is shared: its time-out copies it into the synthesised response on another
  // thread, and nothing changes it from then on.
  request->setSessionName(requestSessionName());
  {
    std::lock_guard<std::mutex> lock(core_->callbacksMutex);
    core_->callbacks[request->getCommandId()] = Core::CallbackEntry{std::move(callback), request};
  }
  sendRequestTimed(request);
}

void RemoteCmdChannel::sendRequestTimed(const std::shared_ptr<CommandRequest>& request) {
  const std::string id = request->getCommandId();
  std::weak_ptr<Core> weak = core_;
  auto timer = std::make_shared<RemoteCmdTimer>(
      id, [weak](const std::string& expired) { Core::callTimeoutMonitor(weak, expired); }, core_->threshold.load(),
      std::chrono::milliseconds(core_->secondLength.load()));
  {
    std::lock_guard<std::mutex> lock(core_->timersMutex);
    auto& slot = core_->timers[id];
    if (slot) slot->cancel();
    slot = timer;  // an older timer of the same id is joined here
    try {
      timer->start();
    } catch (const std::exception& e) {
      if (core_->log->is_enabled(logger::error))
        core_->log->error("cannot start the timer of command [id:", logger::escaped(id), "]: ", e.what());
    }
  }
  sendRequestToPeer(request);
}

void RemoteCmdChannel::sendRequestToPeer(const std::shared_ptr<CommandRequest>& request) {
  logSentRequest(*request);
  sendToSession(makeFrame(*request), SessionNames::USER);
}

void RemoteCmdChannel::sendResponse(std::shared_ptr<CommandResponse> response) {
  if (!response) {
    if (core_->log->is_enabled(logger::debug)) core_->log->debug("invalid command response pointer");
    return;
  }
  sendResponseToPeer(response);
}

void RemoteCmdChannel::sendResponseToPeer(const std::shared_ptr<CommandResponse>& response) {
  sendToSession(makeFrame(*response), response->getSessionName());
}

void RemoteCmdChannel::sendToSession(const std::string& frame, const std::string& sessionName) {
  const LoggerPtr& log = core_->log;
  const auto sessions = ServiceContainer::resolve<ISessionController>()->findSessionsByName(sessionName);
  if (sessions.empty()) {
    if (log->is_enabled(logger::error))
      log->error("No \"", sessionName, "\" sessions available. Cannot send message: ", maskedLine(frame));
    return;
  }
  for (const auto& session : sessions) {
    if (session->send(frame)) {
      if (log->is_enabled(logger::trace))
        log->trace("sent message to session with name \"", sessionName, "\", id \"", session->id().toString(),
                   "\", message: ", maskedLine(frame));
    } else if (log->is_enabled(logger::error)) {
      log->error("Failed to send message to session with name \"", sessionName, "\", id \"", session->id().toString(),
                 "\", message: ", maskedLine(frame));
    }
  }
}

void RemoteCmdChannel::registerCommandHandler(const std::string& commandName, CommandHandler handler) {
  const LoggerPtr& log = core_->log;
  if (log->is_enabled(logger::debug)) log->debug("registered command handler for command[name: ", commandName, "]");
  if (commandName.empty()) {
    if (log->is_enabled(logger::debug)) log->debug("command name should not be empty");
    return;
  }
  std::lock_guard<std::mutex> lock(core_->handlersMutex);
  if (core_->handlers.count(commandName) != 0) {
    if (log->is_enabled(logger::trace))
      log->trace("Command handler for command[name: ", commandName, "] is already registered");
    return;
  }
  if (!handler) {
    if (log->is_enabled(logger::debug)) log->debug("invalid command handler function pointer");
    return;
  }
  core_->handlers.emplace(commandName, std::move(handler));
}

void RemoteCmdChannel::unregisterCommandHandler(const std::string& commandName) {
  const LoggerPtr& log = core_->log;
  if (commandName.empty()) {
    if (log->is_enabled(logger::debug)) log->debug("command name should not be empty");
    return;
  }
  std::lock_guard<std::mutex> lock(core_->handlersMutex);
  auto found = core_->handlers.find(commandName);
  if (found == core_->handlers.end()) {
    if (log->is_enabled(logger::debug))
      log->debug("did not find the corresponding command handler for command [name:", commandName, "]");
    return;
  }
  if (log->is_enabled(logger::debug)) log->debug("Unregister callback for command [name:", commandName, "]");
  core_->handlers.erase(found);
}

void RemoteCmdChannel::removeCallback(const std::string& commandId) {
  std::lock_guard<std::mutex> lock(core_->callbacksMutex);
  auto found = core_->callbacks.find(commandId);
  if (found == core_->callbacks.end()) return;
  if (core_->log->is_enabled(logger::trace)) core_->log->trace("Removed callback for command id :, ", logger::escaped(commandId));
  core_->callbacks.erase(found);
}

void RemoteCmdChannel::onRecvRequest(std::shared_ptr<CommandRequest> request) {
  const LoggerPtr& log = core_->log;
  if (!request) {
    if (log->is_enabled(logger::debug)) log->debug("invalid command request pointer");
    return;
  }
  const bool tracing = log->is_enabled(logger::trace);
  const std::string masked = tracing ? maskedLine(request->toJson()) : std::string();
  std::lock_guard<std::mutex> lock(core_->handlersMutex);
  auto found = core_->handlers.find(request->getCommandName());
  if (found == core_->handlers.end()) {
    if (!core_->handlers.empty() && log->is_enabled(logger::debug))
      log->debug("RequestDispatcher did not find the registered request command handler [id:",
                 logger::escaped(request->getCommandId()), ",name:", logger::escaped(request->getCommandName()), "]");
    return;
  }
  if (tracing) log->trace("Call the command handler for command [id:", logger::escaped(request->getCommandId()), ", content:", masked, "]");
  try {
    core_->spawn([handler = found->second, request] { handler(request); });
  } catch (const std::exception& e) {
    if (log->is_enabled(logger::debug)) log->debug("onRecvRequest-create async task error :", e.what());
  }
}

void RemoteCmdChannel::onRecvResponse(std::shared_ptr<CommandResponse> response) {
  const LoggerPtr& log = core_->log;
  if (!response) {
    if (log->is_enabled(logger::debug)) log->debug("invalid command response pointer");
    return;
  }
  const std::string& id = response->getCommandId();
  const std::string masked =
      log->is_enabled(logger::debug) ? maskedLine(response->toJson()) : std::string();
  core_->removeTimer(id);
  std::lock_guard<std::mutex> lock(core_->callbacksMutex);
  Core::CallbackEntry entry = core_->takeCallback(id);
  if (log->is_enabled(logger::trace)) {
    if (entry.callback)
      log->trace("ResponseDispatcher[id:", logger::escaped(id), "]");
    else
      log->trace("ResponseDispatcher did not find the corresponding request command callback [id:", logger::escaped(id), "]");
  }
  if (!entry.callback) {
    if (log->is_enabled(logger::debug)) log->debug("Did not find callback for command [id:", logger::escaped(id), ", content:", masked, "]");
    return;
  }
  if (log->is_enabled(logger::trace)) log->trace("Call the callback for command [id:", logger::escaped(id), ", content:", masked, "]");
  try {
    core_->spawn([callback = std::move(entry.callback), response] { callback(response); });
  } catch (const std::exception& e) {
    if (log->is_enabled(logger::debug)) log->debug("onRecvResponse-create async task error: ", e.what());
  }
}
