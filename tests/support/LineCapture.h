#pragma once
// Installs a line callback that keeps every logged line, and removes it again.

#include <mutex>
#include <string>
#include <vector>

#include "logging/Logger.h"

class LineCapture {
 public:
  LineCapture() {
    logger::set_line_callback([this](logger::level lvl, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      levels_.push_back(lvl);
    });
  }
  ~LineCapture() { logger::set_line_callback(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<logger::level> levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }
  // True when some line ends with `suffix`.
  bool hasLineEndingWith(const std::string& suffix) const {
    for (const auto& line : lines())
      if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    return false;
  }
  bool hasLineContaining(const std::string& part) const {
    for (const auto& line : lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    levels_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<logger::level> levels_;
};
