#pragma once
// SessionActiveMessage: the "session-active" event that the application sends, in the clear, when a
// messaging session with the web page has been set up: from originator "tessarin-app" to the session,
// with a new message id, type "event", parts 1 of 1, and the content {"app_api_version": "1.6",
// "app_encryption": the encryption the session will use, "app_version": the running program's
// version}, compact, a line feed at the end.

#include <string>

#include "messaging/SessionMessage.h"

class SessionActiveMessage {
 public:
  static constexpr const char* API_VERSION = "1.6";

  explicit SessionActiveMessage(const std::string& sessionId);
  virtual ~SessionActiveMessage() = default;

  // The message with the content for `encryption` (for example "AES-256-CBC").
  MessagingService::SessionMessage toSessionMessage(const std::string& encryption);

  // IVersionChecker::getCurrentVersion of a new version checker ("1.0.0" when none can be read).
  virtual std::string getAppVersion();

 private:
  std::string makeContent(const std::string& encryption);

  MessagingService::SessionMessage message_;
};
