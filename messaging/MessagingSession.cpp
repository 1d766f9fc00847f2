/*
 * Ties a session's handlers to its receiving channel. Each handler is wrapped in a lambda that
 * first reads the shared open_ flag and then adds the session id. Stopping or leaving clears that
 * flag before the channel is touched, which silences wrappers already queued. Publishing does not
 * look at the flag.
 */
#include "messaging/MessagingSession.h"

#include <utility>

#include "logging/LogText.h"

namespace MessagingService {

MessagingSession::MessagingSession(const std::string& loggerName)
    : log_(logger::get_logger(loggerName)), open_(std::make_shared<std::atomic<bool>>(true)) {}

std::string MessagingSession::idText() const { return logger::escaped(id_); }

void MessagingSession::publish(const SessionMessage& message) { pubChannel()->publish(message); }

void MessagingSession::subscribe(const std::string& context, context_handler handler) {
  // Fetched before the open check, so a session without channels throws here even when it is
  // closed.
  const auto channel = subChannel();
  if (!isOpen()) {
    if (log_->is_enabled(logger::trace))
      log_->trace("Not subscribing to '", logger::escaped(context), "': session ", idText(), " is closed");
    return;
  }
  if (log_->is_enabled(logger::trace))
    log_->trace("Subscribing to '", logger::escaped(context), "' for channels in session: ", idText());
  // The wrapper holds copies of the flag pointer and the id, not this, so a late delivery touches
  // no member of a session already destroyed.
  subscriptions_[context] = channel->subscribe(
      context, [open = open_, id = id_, handler = std::move(handler)](messaging::message& received) {
        if (!open->load()) return;
        handler(SessionMessage(received, id));
      });
}

void MessagingSession::unsubscribe(const std::string& context) {
  const auto found = subscriptions_.find(context);
  if (found == subscriptions_.end()) {
    if (log_->is_enabled(logger::trace))
      log_->trace("Cannot Unsubscribe from '", logger::escaped(context), "' for channel in session: ", idText(),
                  ". Never subscribed.");
    return;
  }
  if (log_->is_enabled(logger::trace))
    log_->trace("Unsubscribing from '", logger::escaped(context), "' for channel in session: ", idText());
  subChannel()->unsubscribe(found->second);
}

void MessagingSession::setPresenceHandler(presence_handler handler) {
  subChannel()->subscribe_presence(
      [open = open_, id = id_, handler = std::move(handler)](messaging::presence_event& event) {
        if (!open->load()) return;
        handler(event, id);
      });
}

void MessagingSession::listen() {
  const auto channel = subChannel();
  if (log_->is_enabled(logger::trace)) log_->trace("Listening for messages from session: ", idText());
  channel->start_listening();
}

void MessagingSession::leave() {
  const auto channel = subChannel();
  if (log_->is_enabled(logger::trace)) log_->trace("Leaving subChannel in session: ", idText());
  // Comes before the channel calls, so that no handler runs while the channel is being left.
  closeDeliveries();
  channel->unsubscribe_presence();
  channel->stop_listening();
  channel->leave();
}

void MessagingSession::closeDeliveries() {
  // Cleared first: if subChannel() throws, or a delivery runs during the loop, the handlers are
  // cut off already.
  open_->store(false);
  const auto channel = subChannel();
  for (const auto& entry : subscriptions_) channel->unsubscribe(entry.second);
}

}  // namespace MessagingService
