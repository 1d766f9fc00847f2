#pragma once
// ApiEventHandler: how the desktop user interface takes part in the page's dialog requests. The API
// transfer adapter (IApiTransferAdapter) holds one, set by the user interface after the controller's
// initialize, and hands it each page message that needs the user (a file or folder dialog); the user
// interface derives from this class, answers with sendResponse, and may override that too.
//
//   handleApiGuiEvent  does nothing here. Called on the messaging session's delivery thread while the
//                      adapter holds the lock that guards its handler: an override must not set or
//                      remove the adapter's handler from inside the call.
//   sendResponse       finds IApiTransferAdapter in the ServiceContainer at each call and hands it the
//                      message; without one (before initialize, after finalize) the lookup's
//                      std::out_of_range "invalid map<K, T> key" passes to the caller. Takes no lock of
//                      its own, so it may run inside handleApiGuiEvent.
//
// Logs through the logger "ApiTransferAdapter", the adapter's own.

#include "logging/Logger.h"
#include "messaging/SessionMessage.h"

class ApiEventHandler {
 public:
  ApiEventHandler();
  virtual ~ApiEventHandler();
  ApiEventHandler(const ApiEventHandler&) = delete;
  ApiEventHandler& operator=(const ApiEventHandler&) = delete;

  virtual void handleApiGuiEvent(const MessagingService::SessionMessage& message);
  virtual void sendResponse(const MessagingService::SessionMessage& message);

 protected:
  const LoggerPtr& log() const { return logger_; }

 private:
  LoggerPtr logger_;
};
