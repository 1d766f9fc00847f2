#pragma once
// Seen: what the listeners of a channel saw, written on its delivery worker and read by the test thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

struct Seen {
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool has(const std::string& what) {
    const auto all = get();
    return std::find(all.begin(), all.end(), what) != all.end();
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};
