/*
 * Moves messages both ways between a websocket link and the code above it. A received text passes
 * through parseMessage and findHandler to its handler on the calling thread, and a standard
 * exception from any of these steps ends in onMessage. In the other direction post appends to a
 * deque, from which the worker takes commands through popOutgoing and hands each to sendJson. The
 * condition variable ties the threads together: a new command and the fall of accepting_ both wake
 * the worker.
 */
#include "modules/WSConnectorMessageDispatcher.h"

#include <stdexcept>
#include <utility>

#include <json/reader.h>

#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "modules/JsonConverter.h"
#include "http/TransferConfigMask.h"

WSConnectorMessageDispatcher::WSConnectorMessageDispatcher()
    : log_(logger::get_logger("WSConnectorMessageDispatcher")) {}

WSConnectorMessageDispatcher::~WSConnectorMessageDispatcher() {
  stop();
  std::lock_guard<std::mutex> lock(queueMutex_);
  outgoing_.clear();
}

void WSConnectorMessageDispatcher::post(const AgentCommand& command) {
  // Copied before the lock is taken, so the mutex is held only for the push.
  auto copy = std::make_shared<AgentCommand>(command);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (accepting_.load()) outgoing_.push_back(std::move(copy));
  }
  queueChanged_.notify_one();
}

std::shared_ptr<AgentCommand> WSConnectorMessageDispatcher::popOutgoing() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // The predicate is tested under the lock before sleeping, so a post or a stop that came before
  // this call is not missed.
  queueChanged_.wait(lock, [this] { return !outgoing_.empty() || !accepting_.load(); });
  if (outgoing_.empty()) return nullptr;
  std::shared_ptr<AgentCommand> command = std::move(outgoing_.front());
  outgoing_.pop_front();
  return command;
}

void WSConnectorMessageDispatcher::onMessage(const WSConnector::MessagePtr& message) {
  if (message) onMessage(message->payload);
}

void WSConnectorMessageDispatcher::onMessage(const std::string& text) {
  try {
    Json::Value value = parseMessage(text);
    // A number is converted, so a type of 5 looks for the handler "5"; an object or array makes
    // asString throw and drops the message.
    const std::string type = value["type"].asString();
    const Handler handler = findHandler(type);
    handler(value);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::trace)) log_->trace("Failed to handle websocket message: ", logger::escaped(e.what()));
  }
}

Json::Value WSConnectorMessageDispatcher::parseMessage(const std::string& text) {
  Json::Value value;
  std::string failure;
  // A frame that does not parse is described, never shown: it may be cut off inside a secret.
  if (!JsonValueHelper::parseText(text, value, false, failure)) throw std::runtime_error("invalid message: " + failure);
  if (!value.isObject() || !value.isMember("type"))
    throw std::runtime_error("no type key in message: " + TransferConfigMask::mask(JsonValueHelper::compactText(value)));
  return value;
}

WSConnectorMessageDispatcher::Handler WSConnectorMessageDispatcher::findHandler(const std::string& type) const {
  const auto found = handlers_.find(type);
  if (found == handlers_.end())
    throw std::runtime_error("did not find the message handler for: " + logger::escaped(type));
  return found->second;
}

void WSConnectorMessageDispatcher::start() {
  if (stop_.load()) return;
  // Call once: assigning to a thread that is still joinable ends the process.
  worker_ = std::thread([this] { runWorker(); });
}

void WSConnectorMessageDispatcher::stop() {
  stop_.store(true);
  {
    // The flag is atomic, yet it changes under the queue mutex. Otherwise the store and the
    // notification could both fall between the worker's test and its sleep, and the join below
    // would wait for ever.
    std::lock_guard<std::mutex> lock(queueMutex_);
    accepting_.store(false);
  }
  queueChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::string WSConnectorMessageDispatcher::sessionId() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return sessionId_;
}

void WSConnectorMessageDispatcher::setSessionId(const std::string& id) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  sessionId_ = id;
}

void WSConnectorMessageDispatcher::runWorker() {
  // popOutgoing answers empty only after the stop, once the queue is empty: every command queued
  // before the stop is still sent, also when the stop came before this thread first ran.
  drainOutgoing(popOutgoing());
}

void WSConnectorMessageDispatcher::drainOutgoing(std::shared_ptr<AgentCommand> command) {
  const JsonConverter<AgentCommand> converter;
  while (command) {
    command->setSessionId(sessionId());
    Json::Value frame;
    converter.format(command, frame);
    sendJson(frame);
    command = popOutgoing();
  }
}
