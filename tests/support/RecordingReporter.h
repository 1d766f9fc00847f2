#pragma once
// An analytics reporter that keeps its events instead of sending them, in the order they came, each in
// the form it was sent: by install code (reportEvent(code, label)) or by category and action.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "http/IGAReporter.h"

struct RecordedEvent {
  bool byCode = false;
  std::int32_t code = -1;  // byCode
  std::string category;    // !byCode
  std::string action;      // !byCode
  std::string label;
  std::int32_t value = -1;

  bool operator==(const RecordedEvent& other) const {
    return byCode == other.byCode && code == other.code && category == other.category && action == other.action &&
           label == other.label && value == other.value;
  }
  // An install event in the plain form, and one in the category form.
  static RecordedEvent install(std::int32_t code, std::string label) { return {true, code, "", "", std::move(label), -1}; }
  static RecordedEvent event(std::string category, std::string action, std::string label, std::int32_t value = -1) {
    return {false, -1, std::move(category), std::move(action), std::move(label), value};
  }
};

inline std::ostream& operator<<(std::ostream& out, const RecordedEvent& e) {
  if (e.byCode) return out << "{code " << e.code << ", \"" << e.label << "\"}";
  return out << "{\"" << e.category << "\", \"" << e.action << "\", \"" << e.label << "\", " << e.value << "}";
}

class RecordingReporter : public IGAReporter {
 public:
  void reportEvent(std::int32_t code, const std::string& text) override { add(RecordedEvent::install(code, text)); }
  void report(const Json::Value&) override { add(RecordedEvent::event("(document)", "", "")); }
  void reportEvent(const std::string& category, const std::string& action, const std::string& label,
                   std::int32_t value) override {
    add(RecordedEvent::event(category, action, label, value));
  }
  int cancelAll() override { return 0; }

  std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void add(RecordedEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};
