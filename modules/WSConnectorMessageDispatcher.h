#pragma once
// WSConnectorMessageDispatcher: sits between a connector (WSConnector) and the code that owns the link.
//
// Inbound: onMessage reads each received text as JSON and calls the handler registered for its "type".
// Text that is not JSON, JSON without "type", a type without a handler, and any standard exception of
// the handler end in one trace line "Failed to handle websocket message: <why>"; the message is dropped
// and nothing is answered. The line never shows a frame as it came: one that does not parse is given by
// its length and the place of the error, a parsed one on one line with its secrets masked
// (TransferConfigMask), a type with its control characters escaped. The connector calls onMessage from its single delivery worker, so handlers
// see the messages in arrival order.
//
// Outbound: post queues a copy of an AgentCommand; one worker thread sends the queue in posting order,
// stamping each command with the session id current at the moment it leaves (so a command posted
// before the session began carries the new id, and the first "begin_session" an empty one). A command
// whose send fails is lost; nothing is kept for a later connection.
//
// Lifecycle: created (posts wait in the queue) -> start (worker runs) -> stop (intake ends, the worker
// sends what was queued before the stop, then is joined) -> stopped for good: start does nothing and
// later posts are dropped silently. stop must not be called from the worker (std::system_error).
//
// The subclass fills the handler table in its constructor (read without a lock afterwards) and sends
// through sendJson; its destructor calls stop, so that the worker never calls sendJson on a
// half-destroyed object. The queue mutex guards the queue, the accepting flag and the session id.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "logging/Logger.h"
#include "modules/AgentCommand.h"
#include "modules/WSConnector.h"

class WSConnectorMessageDispatcher {
 public:
  using Handler = std::function<void(Json::Value&)>;

  WSConnectorMessageDispatcher();
  // Stops as stop does, then drops whatever is still queued.
  virtual ~WSConnectorMessageDispatcher();
  WSConnectorMessageDispatcher(const WSConnectorMessageDispatcher&) = delete;
  WSConnectorMessageDispatcher& operator=(const WSConnectorMessageDispatcher&) = delete;

  // Queues a copy of `command` and wakes the worker; after the stop the copy is dropped.
  virtual void post(const AgentCommand& command);
  // Sends one value on the link (true when the link took it).
  virtual bool sendJson(const Json::Value& value) = 0;
  // The oldest queued command; waits while the queue is empty and the dispatcher accepts; empty only
  // once the queue is empty and the dispatcher no longer accepts.
  virtual std::shared_ptr<AgentCommand> popOutgoing();

  // The connector's message callback.
  void onMessage(const WSConnector::MessagePtr& message);
  void onMessage(const std::string& text);
  // The text as JSON (comments allowed); std::runtime_error "invalid message: <text>" or "no type key
  // in message: <text>".
  static Json::Value parseMessage(const std::string& text);
  // A copy of the handler for `type`; std::runtime_error "did not find the message handler for: <type>".
  Handler findHandler(const std::string& type) const;

  // Starts the worker unless the dispatcher was stopped (std::system_error when no thread can be made).
  void start();
  void stop();

  std::string sessionId() const;
  void setSessionId(const std::string& id);

 protected:
  // Fills the table; only from the subclass's constructor.
  void registerHandler(const std::string& type, Handler handler) { handlers_[type] = std::move(handler); }
  const LoggerPtr& log() const { return log_; }

 private:
  void runWorker();
  void drainOutgoing(std::shared_ptr<AgentCommand> command);

  std::map<std::string, Handler> handlers_;
  std::string sessionId_;
  std::atomic<bool> stop_{false};
  std::deque<std::shared_ptr<AgentCommand>> outgoing_;
  std::atomic<bool> accepting_{true};
  mutable std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::thread worker_;
  LoggerPtr log_;
};
