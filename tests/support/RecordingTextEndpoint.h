#pragma once
// RecordingTextEndpoint<Interface>: a websocket endpoint of the tests for any interface whose
// connections are the library's weak handles (`Interface::Handle`) and that queues texts by
// `queueText(handle, text)`. It records every queued text per connection handle, refuses the handles
// it was told are gone (with "Broken pipe", as the library refuses a closed connection), and can run
// a hook on each queued text, outside its lock, to put another thread's step between a connection's
// send and what follows it. A test's endpoint derives from it and adds what its interface wants more.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

template <class Interface>
class RecordingTextEndpoint : public Interface {
 public:
  using Handle = typename Interface::Handle;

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
      sent_[key].push_back(text);
      hook = hook_;
    }
    if (hook) hook(text);
    return {};
  }

  std::vector<std::string> sent(const Handle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_[handle.lock().get()];
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<int>> objects_;
  std::set<void*> broken_;
  std::map<void*, std::vector<std::string>> sent_;
  std::function<void(const std::string&)> hook_;
};
