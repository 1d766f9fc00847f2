#pragma once
// FakeBrowserEndpoint: the browser server's endpoint for the connection tests. It records every
// queued text (RecordingTextEndpoint: refused handles, the queue hook) and every close per websocket
// handle.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/RecordingTextEndpoint.h"
#include "userlib/browser/IBrowserEndpoint.h"

class FakeBrowserEndpoint : public RecordingTextEndpoint<IBrowserEndpoint> {
 public:
  struct Close {
    std::uint16_t code;
    std::string reason;
    bool operator==(const Close& other) const { return code == other.code && reason == other.reason; }
  };

  void queueClose(const Handle& connection, std::uint16_t code, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(closesMutex_);
    closes_[connection.lock().get()].push_back(Close{code, reason});
  }
  std::vector<Close> closes(const Handle& handle) {
    std::lock_guard<std::mutex> lock(closesMutex_);
    return closes_[handle.lock().get()];
  }

 private:
  std::mutex closesMutex_;
  std::map<void*, std::vector<Close>> closes_;
};
