#pragma once
// ISessionMessaging: the doors through which the modules of the user process reach the web page's
// messaging sessions. The messaging provider (MsgProvider) implements it and registers itself in the
// ServiceContainer under this interface, under IMsgProvider and under its own type; modules above the
// messaging service resolve this interface, so their tests can put a fake in its place.
//
// - subscribe(context, handler): the handler gets every message of that context that any session,
//   open now or later, receives from the page (on that session's delivery thread). Subscribing a
//   context again replaces its handler.
// - unsubscribe(context): no message of the context is delivered any more.
// - publish(message): sends the message on the session its `session` field names. Never throws: a
//   message for no open session, or one its session cannot send, is logged and dropped.
// - leaveAllSessions (IMsgProvider): every session leaves its channel.

#include <functional>
#include <string>

#include "messaging/SessionMessage.h"
#include "modules/IMsgProvider.h"

class ISessionMessaging : public IMsgProvider {
 public:
  using message_handler = std::function<void(const MessagingService::SessionMessage&)>;

  virtual void subscribe(const std::string& context, message_handler handler) = 0;
  virtual void unsubscribe(const std::string& context) = 0;
  virtual void publish(const MessagingService::SessionMessage& message) = 0;
};
