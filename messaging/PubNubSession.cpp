/*
 * Runs a session over two channel stacks, one that publishes and one that receives. Configuring
 * builds both through a creator and takes the session id from it; start then announces the session
 * and turns encryption on, after which publish, setErrorHandler and stop work on the same stacks.
 * These go through pubChannel and subChannel, which throw while a stack is absent, so configure
 * has to come first. publishMutex_ keeps publishes from other threads out of the start sequence.
 */
#include "messaging/PubNubSession.h"

#include <stdexcept>
#include <utility>

#include "config/JsonValueHelper.h"
#include "messaging/EncryptMessageChannel.h"
#include "messaging/MessageJson.h"
#include "messaging/PubNubChannelCreator.h"
#include "messaging/SessionActiveMessage.h"

namespace MessagingService {

namespace {

Json::Value encryptOn() {
  Json::Value options(Json::objectValue);
  options["encrypt"] = true;
  return options;
}

}  // namespace

PubNubSession::PubNubSession() : MessagingSession("PubNubSession") {}

// The receiving stack goes first: its poll loop may still deliver into what the publishing stack holds.
PubNubSession::~PubNubSession() {
  sub_.reset();
  pub_.reset();
}

bool PubNubSession::isActive() const {
  if (pub_ && sub_) return true;
  if (log_->is_enabled(logger::trace)) log_->trace("channels are null");
  return false;
}

std::shared_ptr<messaging::presence_channel> PubNubSession::pubChannel() const {
  if (!pub_) throw std::runtime_error("PubChannel is null pointer");
  return pub_;
}

std::shared_ptr<messaging::presence_channel> PubNubSession::subChannel() const {
  if (!sub_) throw std::runtime_error("SubChannel is null pointer");
  return sub_;
}

void PubNubSession::configure(const std::string& configuration) { makeChannels(configuration); }

std::shared_ptr<PubNubChannelCreator> PubNubSession::makeChannelCreator(const std::string& configuration) {
  auto creator = std::make_shared<PubNubChannelCreator>();
  creator->initialize(configuration);
  return creator;
}

// The members are assigned only after createChannels has returned, so an exception from building
// leaves sub_, pub_ and id_ as they were.
void PubNubSession::makeChannels(const std::string& configuration) {
  const std::shared_ptr<PubNubChannelCreator> creator = makeChannelCreator(configuration);
  creator->createChannels();
  sub_ = creator->subChannel();
  pub_ = creator->pubChannel();
  id_ = creator->serviceConfig()->getSessionId();
  if (log_->is_enabled(logger::trace)) log_->trace("Created channels for session: ", idText());
}

void PubNubSession::start() {
  // Both lookups are made only for their exception: a session without stacks fails before the lock
  // is taken or a mode is changed.
  pubChannel();
  subChannel();
  std::lock_guard<std::mutex> lock(publishMutex_);
  sub_->configure(encryptOn());
  // The mode is read after the receiving stack was configured; read earlier, the event could name
  // a mode that the switch then replaces.
  const SessionMessage active = SessionActiveMessage(id_).toSessionMessage(sub_->mode());
  if (log_->is_enabled(logger::debug)) {
    Json::Value shown = active.to_json();
    // The session id is added to the logged JSON only; the message that is published stays as it
    // was built.
    shown["session"] = active.session;
    log_->debug("Sending session-active message: ", JsonValueHelper::compactLine(shown));
  }
  pub_->publish(active);
  pub_->configure(encryptOn());
}

void PubNubSession::publish(const SessionMessage& message) {
  const auto channel = pubChannel();
  std::lock_guard<std::mutex> lock(publishMutex_);
  channel->publish(message);
}

void PubNubSession::setErrorHandler(error_handler handler) {
  // Fetching both stacks before setting anything means that an absent one throws with neither
  // handler changed.
  const auto sub = subChannel();
  const auto pub = pubChannel();
  // The id is copied into the wrapper, so a later error callback does not reach back into this
  // session object. The receiving stack is given a copy and the publishing stack the moved
  // original.
  auto wrapper = [id = id_, handler = std::move(handler)](messaging::messaging_error& error) { handler(error, id); };
  sub->set_error_handler(wrapper);
  pub->set_error_handler(std::move(wrapper));
}

void PubNubSession::stop() {
  const auto sub = subChannel();
  const auto pub = pubChannel();
  if (log_->is_enabled(logger::trace)) log_->trace("Stopping channels in session: ", idText());
  closeDeliveries();
  sub->clear_error_handler();
  pub->clear_error_handler();
  sub->unsubscribe_presence();
  sub->stop_listening();
  pub->stop_listening();
}

}  // namespace MessagingService
