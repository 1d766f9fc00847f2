#pragma once
// Installs a line callback that keeps every logged line (with the moment it was written), and removes
// it again.

#include <chrono>
#include <cstddef>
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
      times_.push_back(std::chrono::steady_clock::now());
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
  std::size_t countLinesContaining(const std::string& part) const { return timesOf(part).size(); }
  // When the lines containing `part` were written, in order.
  std::vector<std::chrono::steady_clock::time_point> timesOf(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> found;
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(part) != std::string::npos) found.push_back(times_[i]);
    return found;
  }
  // The lines holding a control character (a line feed, a NUL, ...): a text from outside written into a
  // line unescaped. Empty when every line stays one line.
  std::vector<std::string> linesWithControlCharacters() const {
    std::vector<std::string> found;
    for (const auto& line : lines())
      for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          found.push_back(line);
          break;
        }
    return found;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    levels_.clear();
    times_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<logger::level> levels_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};
