#pragma once
// A websocket endpoint of the tests: records every queued text per connection handle and refuses the
// handles it was told are gone, as the library refuses a closed connection.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "modules/ITextMessageEndpoint.h"

class FakeEndpoint : public ITextMessageEndpoint {
 public:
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

  std::error_code queueText(const Handle& connection, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    void* key = connection.lock().get();
    if (key == nullptr || broken_.count(key) != 0) return std::make_error_code(std::errc::broken_pipe);
    sent_[key].push_back(text);
    return {};
  }

  std::vector<std::string> sent(const Handle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_[handle.lock().get()];
  }
  std::size_t totalSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : sent_) count += entry.second.size();
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<int>> objects_;
  std::set<void*> broken_;
  std::map<void*, std::vector<std::string>> sent_;
};
