#pragma once
// Analytics events of the desktop application: category, action, label and an optional value, and the
// install and update events by code. Reporting never blocks and never fails towards the caller.

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

class IGAReporter {
 public:
  virtual ~IGAReporter() = default;

  // An install or update event: category "TessarinAppInstall", the action named by `code`, label `text`.
  virtual void reportEvent(std::int32_t code, const std::string& text) = 0;
  // Sends the members of `event` (a JSON object) as they are, with the custom dimensions added.
  virtual void report(const Json::Value& event) = 0;
  // An empty label is sent as "none"; a value of -1 means no value.
  virtual void reportEvent(const std::string& category, const std::string& action, const std::string& label,
                           std::int32_t value) = 0;
  // Cancels what is open, stops sending and returns 0; nothing is sent afterwards.
  virtual int cancelAll() = 0;
};
