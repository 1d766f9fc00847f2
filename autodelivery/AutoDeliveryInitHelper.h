#pragma once
// AutoDeliveryInitHelper: the small service through which the watched-folder modules and the folder
// choice of the desktop user interface answer the web page's watched-folder requests.
//
// - publishResponse(response): writes the debug line "PUBLISH response message for: " + the
//   response's context + a line feed + the response as compact JSON (MessageFormatter::
//   messageToString), then publishes it to the page through the messaging provider
//   (ISessionMessaging of the ServiceContainer), which sends it on the response's session. A provider
//   that is not registered raises the container's lookup error; a response that cannot be sent is
//   the provider's to log.
//
// No state that changes after construction: any number of helpers may exist, and each may be used on
// any thread.

#include <memory>

#include "messaging/SessionMessage.h"
#include "portal/MessageFormatter.h"

namespace logger {
class logger;
}

class AutoDeliveryInitHelper {
 public:
  AutoDeliveryInitHelper();
  virtual ~AutoDeliveryInitHelper();

  virtual void publishResponse(const MessagingService::SessionMessage& response);

 private:
  std::shared_ptr<logger::logger> log_;
  MessageFormatter formatter_;
};
