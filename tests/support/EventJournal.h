#pragma once
// What several fakes or handlers of one test saw, in the order they saw it (one text per event), so
// that a test can check the order across them. Safe to use from several threads.

#include <mutex>
#include <string>
#include <vector>

class EventJournal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};
