#pragma once
// IApiTransferAdapter: the one door through which the user process sends messages to the web page,
// and through which the desktop user interface attaches its handler for the page's dialog requests.
// The API transfer adapter module implements it and is registered in the ServiceContainer under
// IApiTransferAdapter; the browser transfers' event handlers and the user-interface bridge find it
// there.
//
//   setApiEventHandler     the handler (not owned) receives the page's dialog requests from then on;
//                          a later call replaces it
//   removeApiEventHandler  no handler from then on: dialog requests are dropped without a reply
//   sendResponse           sends the message on the messaging session its `session` names; a session
//                          that is unknown, and any failure, is logged by the messaging provider and
//                          not reported to the caller
//   sendDialogAnswer       the desktop user interface's answer to one of the page's dialog requests
//                          (ApiEventHandler::sendResponse); sent like sendResponse. The checking
//                          adapter first records the user's choice it carries, so that the page's
//                          next request, which may come as soon as the answer is out, finds it.
//
// All of them may be called from any thread.

#include "messaging/SessionMessage.h"

class ApiEventHandler;

class IApiTransferAdapter {
 public:
  virtual ~IApiTransferAdapter() = default;
  virtual void setApiEventHandler(ApiEventHandler* handler) = 0;
  virtual void removeApiEventHandler() = 0;
  virtual void sendResponse(const MessagingService::SessionMessage& message) = 0;
  virtual void sendDialogAnswer(const MessagingService::SessionMessage& answer) { sendResponse(answer); }
};
