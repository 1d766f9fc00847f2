#pragma once
// FakeBrowserEndpoint: the browser server's endpoint for the connection tests. It records every
// queued text and every close per websocket handle, refuses the handles it was told are gone (as the
// library refuses a closed websocket), and can run a hook on each queued text (outside its lock), to
// put another thread's step between a connection's send and what follows it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "userlib/browser/IBrowserEndpoint.h"

class FakeBrowserEndpoint : public IBrowserEndpoint {
 public:
  struct Close {
    std::uint16_t code;
    std::string reason;
    bool operator==(const Close& other) const { return code == other.code && reason == other.reason; }
  };

  // A new handle of its own (kept alive by the endpoint).
  Handle newHandle() {
    auto object = std::make_shared<int>(0);
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.push_back(object);
    return object;
  }
  // Later sends on `handle` fail with "Broken pipe".
  void breakHandle(const Handle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_.insert(handle.lock().get());
  }
  void setQueueHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  std::error_code queueText(const Handle& connection, const std::string& text) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      void* key = connection.lock().get();
      if (key == nullptr || broken_.count(key) != 0) return std::make_error_code(std::errc::broken_pipe);
      texts_[key].push_back(text);
      hook = hook_;
    }
    if (hook) hook(text);
    return {};
  }
  void queueClose(const Handle& connection, std::uint16_t code, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closes_[connection.lock().get()].push_back(Close{code, reason});
  }

  std::vector<std::string> texts(const Handle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_[handle.lock().get()];
  }
  std::vector<Close> closes(const Handle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_[handle.lock().get()];
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<int>> objects_;
  std::set<void*> broken_;
  std::map<void*, std::vector<std::string>> texts_;
  std::map<void*, std::vector<Close>> closes_;
  std::function<void(const std::string&)> hook_;
};
