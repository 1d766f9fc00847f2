#pragma once
// Keeps the values that callbacks on other threads hand over, and lets the test wait for them.
//
//   Collector<std::string> failures;
//   downloader.setDownloadFailedCallback([&](const std::string& text) { failures.add(text); });
//   ASSERT_TRUE(failures.waitFor(1));

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

template <typename T> class Collector {
 public:
  void add(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  // Waits until `count` values have come; false after the limit, which only bounds a failing test.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
  }
  std::vector<T> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};
