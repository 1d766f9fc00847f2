#pragma once
// A stand-in for the analytics collector: a plain HTTP server on loopback that answers every request
// with 200 and keeps the JSON document of each POST, in arrival order.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "tests/support/LoopbackServer.h"

class AnalyticsSink {
 public:
  AnalyticsSink();

  // "http://127.0.0.1:<port>/analytics": the address to configure as the analytics URL.
  std::string url() const { return server_.url("/analytics"); }
  // The documents received so far (a body that is not JSON is kept as a null value).
  std::vector<Json::Value> events() const;
  // Waits until at least `count` documents have arrived; false after the limit.
  bool waitForEvents(std::size_t count) const;
  std::size_t connectionCount() const { return server_.connectionCount(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Json::Value> events_;
  // Last: its handlers use the members above.
  LoopbackServer server_;
};
