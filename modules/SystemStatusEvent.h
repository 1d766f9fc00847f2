#pragma once
// SystemStatusEvent: the transfer client's status as its "system_status" frame carries it. The texts
// defined here are the ones the client sends; any non-empty text is carried. A plain copyable value.

#include <string>

class SystemStatusEvent {
 public:
  static constexpr const char* PAUSED = "paused";
  static constexpr const char* RESUMED = "resumed";
  static constexpr const char* SHUT_DOWN = "shut_down";

  explicit SystemStatusEvent(std::string status) : status_(std::move(status)) {}

  const std::string& getStatus() const { return status_; }
  void setStatus(const std::string& status) { status_ = status; }

 private:
  std::string status_;
};
