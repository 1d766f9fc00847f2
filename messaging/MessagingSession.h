#pragma once
// MessagingService::MessagingSession: one conversation of the user process with one web page, named by
// the session id the page chose. The base of the PubNub session (remote messaging service) and the
// WebSocket session (one browser connection). It keeps the subscriptions it made on its receiving
// channel by context and does what is the same whatever carries the messages:
//
// - publish(message): the message, unchanged, to pubChannel()->publish.
// - subscribe(context, handler): registers a wrapper on subChannel() that builds a SessionMessage of
//   each delivered message with this session's id and calls the handler; the subscription record is
//   kept under the context (replacing an earlier one). Ignored once the session is stopped or left.
// - unsubscribe(context): removes the channel subscription of the context; the record stays, so a
//   second unsubscribe repeats the channel call. A context never subscribed gives one trace line.
// - setPresenceHandler(handler): the handler gets the receiving channel's presence events with this
//   session's id.
// - listen(): starts receiving.
// - leave(): closes the deliveries, removes the presence listener, stops receiving and leaves the
//   receiving channel (what leaving means is the channel's: an announcement to a remote service, or
//   nothing over a websocket).
//
// Closing deliveries (closeDeliveries, which every stop and leave of a derived session runs first): every
// context subscription is removed from the channel, and no context or presence handler of the session
// is called afterwards, not even for a delivery already queued on the channel's worker. So once a session
// is stopped or has left, no page request reaches the process through it.
//
// Failures: any channel operation before the channels exist throws the derived class's
// std::runtime_error ("Channel is null pointer", ...); channel exceptions pass to the caller.
//
// Threads: no lock of its own. The session service calls subscribe, unsubscribe, the handler
// installation, listen and leave under its own mutex, stop on its worker or under its mutex, publish on
// any thread. The wrappers run on the channels' delivery workers.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "logging/Logger.h"
#include "messaging/MessagingError.h"
#include "messaging/PresenceChannel.h"
#include "messaging/PresenceEvent.h"
#include "messaging/SessionMessage.h"
#include "messaging/Subscription.h"

namespace MessagingService {

class MessagingSession {
 public:
  using context_handler = std::function<void(const SessionMessage&)>;
  using error_handler = std::function<void(const messaging::messaging_error&, const std::string&)>;
  using presence_handler = std::function<void(const messaging::presence_event&, const std::string&)>;

  virtual ~MessagingSession() = default;
  MessagingSession(const MessagingSession&) = delete;
  MessagingSession& operator=(const MessagingSession&) = delete;

  virtual bool isActive() const = 0;
  virtual void start() = 0;
  virtual void publish(const SessionMessage& message);
  virtual void subscribe(const std::string& context, context_handler handler);
  virtual void unsubscribe(const std::string& context);
  virtual void setErrorHandler(error_handler handler) = 0;
  virtual void setPresenceHandler(presence_handler handler);
  virtual void listen();
  virtual void stop() = 0;
  virtual void leave();
  virtual std::shared_ptr<messaging::presence_channel> pubChannel() const = 0;
  virtual std::shared_ptr<messaging::presence_channel> subChannel() const = 0;

  // Empty until the derived class's configuration sets it.
  const std::string& id() const { return id_; }
  // False once the session was stopped or has left.
  bool isOpen() const { return open_->load(); }

 protected:
  explicit MessagingSession(const std::string& loggerName);

  // Ends every delivery of the session to its handlers (see the header's contract).
  void closeDeliveries();
  // The session's id as a log text (control characters escaped).
  std::string idText() const;

  std::string id_;
  const LoggerPtr log_;

 private:
  std::unordered_map<std::string, messaging::subscription> subscriptions_;
  // Shared with the wrappers on the channels, which may outlive the session's calls.
  const std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace MessagingService
