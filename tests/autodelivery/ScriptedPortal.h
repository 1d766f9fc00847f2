#pragma once
// ScriptedPortal: the portal's REST client for the watched-folder tests. Each of the three calls
// answers from its own script, in order, and then with its default answer (status -1, no answer, unless
// the test sets another); every call is recorded with the token and the auto-delivery id it was made
// for. hold() makes every call wait, once recorded, until release(), as a portal that is slow to answer.

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/RestResponse.h"
#include "portal/IPLRestClient.h"
#include "portal/PLUserSubscription.h"

class ScriptedPortal : public IPLRestClient {
 public:
  enum Call { VALIDATE, READ, INVALIDATE };
  struct Made {
    Call call;
    std::string token;
    std::string autoDeliveryId;
  };

  std::shared_ptr<RestResponse> validateToken(const std::shared_ptr<PLUserSubscription>& s) override {
    return answer(VALIDATE, *s);
  }
  std::shared_ptr<RestResponse> readConfiguration(const std::shared_ptr<PLUserSubscription>& s) override {
    return answer(READ, *s);
  }
  std::shared_ptr<RestResponse> invalidateToken(const std::shared_ptr<PLUserSubscription>& s) override {
    return answer(INVALIDATE, *s);
  }

  // The next answer of `call` (after those scripted before).
  void script(Call call, std::int32_t status, const std::string& body = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[call].push_back({status, body});
  }
  void setDefault(Call call, std::int32_t status, const std::string& body = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[call] = {status, body};
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  std::vector<Made> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  std::size_t count(Call call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Made& made : made_) n += made.call == call;
    return n;
  }

 private:
  struct Answer {
    std::int32_t status = -1;
    std::string body;
  };

  std::shared_ptr<RestResponse> answer(Call call, const PLUserSubscription& s) {
    std::unique_lock<std::mutex> lock(mutex_);
    made_.push_back({call, s.getToken(), s.getAutoDeliveryId()});
    released_.wait(lock, [this] { return !held_; });
    Answer next = defaults_[call];
    std::deque<Answer>& script = scripts_[call];
    if (!script.empty()) {
      next = script.front();
      script.pop_front();
    }
    auto response = std::make_shared<RestResponse>();
    response->setStatusCode(next.status);
    response->setBody(next.body);
    return response;
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::map<Call, std::deque<Answer>> scripts_;
  std::map<Call, Answer> defaults_;
  std::vector<Made> made_;
};
