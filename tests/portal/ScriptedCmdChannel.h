#pragma once
// A remote command channel for the tests of the commands that the user process sends: it records
// every request and every call in order ("send <name>", "remove <id>"), and answers each request by
// a script per command name, the way the transfer client and the channel would:
//   Ok           status "ok", the request's payload with "transferId" added when the payload is a
//                JSON object that has none ("T1", "T2", ... in order)
//   OkWithoutId  status "ok", the request's payload as it came
//   Error        status "error", the request's payload as it came
//   Timeout      the channel's own "timeout": the request's id and name, an empty payload
//   Hold         no answer until answer(id, ...) is called
// A name without a script left is held. Answers come on the sending thread inside sendRequest, or,
// after startDelivery, on a delivery thread of the channel in sending order. removeCallback forgets
// a held callback unless keepRemovedCallbacks is set (a channel that had already taken it).
// beforeAnswer, when set, runs for each request before it is answered, on the sending thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"

class ScriptedCmdChannel : public IRemoteCmdChannel {
 public:
  enum class Answer { Ok, OkWithoutId, Error, Timeout, Hold };

  ~ScriptedCmdChannel() override { stopDelivery(); }

  void script(const std::string& commandName, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Answer answer : answers) scripts_[commandName].push_back(answer);
  }
  // The answer of every request of that name once its script is used up.
  void setDefault(const std::string& commandName, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[commandName] = answer;
  }

  std::function<void(const CommandRequest&)> beforeAnswer;
  bool keepRemovedCallbacks = false;

  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      calls_.push_back("send " + request->getCommandName());
      answer = nextAnswer(request->getCommandName());
      if (answer == Answer::Hold) {
        held_[request->getCommandId()] = Pending{request, std::move(callback)};
        return;
      }
    }
    if (beforeAnswer) beforeAnswer(*request);
    deliver(Pending{request, std::move(callback)}, answer);
  }
  void removeCallback(const std::string& commandId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("remove " + commandId);
    if (!keepRemovedCallbacks) held_.erase(commandId);
  }

  // Answers a held request now, on the calling thread; false when none is held under the id.
  bool answer(const std::string& commandId, Answer answer) {
    Pending pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = held_.find(commandId);
      if (found == held_.end()) return false;
      pending = std::move(found->second);
      held_.erase(found);
    }
    respond(pending, answer);
    return true;
  }

  // From now on answers come from a thread of the channel.
  void startDelivery() {
    std::lock_guard<std::mutex> lock(mutex_);
    delivering_ = true;
    worker_ = std::thread([this] { deliveryLoop(); });
  }
  // Waits until every queued answer was delivered.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }
  void stopDelivery() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!worker_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  std::vector<std::shared_ptr<CommandRequest>> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The requests of that command name, in sending order.
  std::vector<std::shared_ptr<CommandRequest>> requests(const std::string& commandName) const {
    std::vector<std::shared_ptr<CommandRequest>> found;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& request : requests_)
      if (request->getCommandName() == commandName) found.push_back(request);
    return found;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // The local link's side, unused by the senders.
  void sendResponse(std::shared_ptr<CommandResponse>) override {}
  void registerCommandHandler(const std::string&, CommandHandler) override {}
  void unregisterCommandHandler(const std::string&) override {}
  void onRecvRequest(std::shared_ptr<CommandRequest>) override {}
  void onRecvResponse(std::shared_ptr<CommandResponse>) override {}

 private:
  struct Pending {
    std::shared_ptr<CommandRequest> request;
    ResponseCallback callback;
  };

  Answer nextAnswer(const std::string& name) {
    auto& queue = scripts_[name];
    if (!queue.empty()) {
      const Answer answer = queue.front();
      queue.pop_front();
      return answer;
    }
    auto found = defaults_.find(name);
    return found == defaults_.end() ? Answer::Hold : found->second;
  }

  void deliver(Pending pending, Answer answer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (delivering_) {
        queue_.emplace_back(std::move(pending), answer);
        wake_.notify_all();
        return;
      }
    }
    respond(pending, answer);
  }

  void respond(const Pending& pending, Answer answer) {
    auto response = std::make_shared<CommandResponse>(pending.request);
    switch (answer) {
      case Answer::Ok:
        response->setPayload(withTransferId(pending.request->getPayload()));
        response->setStatus(CommandStatus::OK);
        break;
      case Answer::OkWithoutId:
        response->setPayload(pending.request->getPayload());
        response->setStatus(CommandStatus::OK);
        break;
      case Answer::Error:
        response->setPayload(pending.request->getPayload());
        response->setStatus(CommandStatus::ERROR);
        break;
      case Answer::Timeout:
      case Answer::Hold:
        response->setStatus(CommandStatus::TIMEOUT);
        break;
    }
    if (pending.callback) pending.callback(response);
  }

  std::string withTransferId(const std::string& payload) {
    Json::Value document;
    if (!JsonValueHelper::parseText(payload, document, false) || !document.isObject() ||
        document.isMember("transferId"))
      return payload;
    std::lock_guard<std::mutex> lock(mutex_);
    document["transferId"] = "T" + std::to_string(++transfers_);
    return JsonValueHelper::compactText(document);
  }

  void deliveryLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [pending, answer] = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      respond(pending, answer);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, Answer> defaults_;
  std::map<std::string, Pending> held_;
  std::deque<std::pair<Pending, Answer>> queue_;
  std::vector<std::shared_ptr<CommandRequest>> requests_;
  std::vector<std::string> calls_;
  int transfers_ = 0;
  bool delivering_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};
