/*
 * Decides for each cause whether a log line is written now or merely counted. admit opens a
 * window, counts repeats inside it and reports their number with the next written line, while
 * takeEnded collects the counts of causes that went quiet. Both work under one mutex and keep
 * details_ equal to the number of entries per kind that have a detail.
 */
#include "logging/RepeatedLines.h"

namespace logger {

RepeatedLines::RepeatedLines(std::chrono::milliseconds window, Clock clock) : window_(window), clock_(std::move(clock)) {}

// Called with mutex_ held, because setClock may replace clock_.
std::chrono::steady_clock::time_point RepeatedLines::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void RepeatedLines::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

RepeatedLines::Verdict RepeatedLines::admit(const std::string& kind, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = now();
  Key key{kind, detail};
  auto found = causes_.find(key);
  if (found == causes_.end() && !detail.empty()) {
    std::size_t& details = details_[kind];
    if (details >= kMaxDetails) {
      // With 16 details counted, a seventeenth shares the entry with the empty detail, which
      // details_ does not count.
      key.second.clear();
      found = causes_.find(key);
    } else {
      ++details;
    }
  }
  if (found == causes_.end()) {
    causes_.emplace(key, Cause{at, 0});
    return {true, 0};
  }
  Cause& entry = found->second;
  // With a 60 s window opened at 0 s, lines at 10 s and 20 s are counted; one at 60 s is written
  // with leftOut 2.
  if (at - entry.opened < window_) {
    ++entry.leftOut;
    return {false, 0};
  }
  const std::size_t leftOut = entry.leftOut;
  entry = Cause{at, 0};
  return {true, leftOut};
}

std::vector<std::pair<std::string, std::size_t>> RepeatedLines::takeEnded() {
  std::vector<std::pair<std::string, std::size_t>> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = now();
  for (auto entry = causes_.begin(); entry != causes_.end();) {
    if (at - entry->second.opened < window_) {
      ++entry;
      continue;
    }
    // A passed window without lines left out is forgotten: the cause's next line opens a new one.
    const Key& key = entry->first;
    if (entry->second.leftOut > 0)
      ended.emplace_back(key.second.empty() ? key.first : key.first + ": " + key.second, entry->second.leftOut);
    // Gives the detail's place back; key refers into the entry, so this precedes the erase.
    if (!key.second.empty() && --details_[key.first] == 0) details_.erase(key.first);
    entry = causes_.erase(entry);
  }
  return ended;
}

std::string RepeatedLines::leftOutText(std::size_t leftOut) {
  if (leftOut == 0) return "";
  return " (" + std::to_string(leftOut) + " more like it since the last one written)";
}

}  // namespace logger
