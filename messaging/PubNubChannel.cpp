/*
 * Sends messages over HTTP and runs a background poll loop for what comes in. Publishing re-aims a
 * single request, made in the constructor, and hands the reply to handle_response, which passes
 * failures to the error callback. Receiving goes through a poll_thread that owns a
 * pub_nub_channel_listener; what the loop finds comes back through poll_sink into the delivery
 * methods of the channel. Two mutexes split the state: publishMutex_ covers the shared request,
 * listenerMutex_ the pointer to the loop. Neither is held while a thread is joined or the reply of
 * a publish is handled.
 */
#include "messaging/PubNubChannel.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "http/RetryPolicy.h"
#include "logging/Logger.h"
#include "messaging/AsyncChannelTimer.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubRequest.h"
#include "messaging/PubNubResponseError.h"
#include "messaging/PubNubTiming.h"

namespace messaging {

// What the poll loop hands on goes through the channel's registry and error callback. The calls are
// not virtual: the loop still runs while a derived channel's destructor is under way.
struct pub_nub_channel::poll_sink : pub_nub_channel_listener::sink {
  explicit poll_sink(pub_nub_channel& owner) : channel(owner) {}
  void deliver_message(const message& msg) override { channel.deliver(msg.context, msg); }
  void deliver_presence(const std::string& action) override { channel.deliver(presence_event{action}); }
  void report(const messaging_error& error) override { channel.abstract_channel::report_error(error); }
  pub_nub_channel& channel;
};

namespace {

// Works inside the initializer list, so an empty pointer throws before any later member is built
// from it.
template <typename T> std::shared_ptr<T> required(std::shared_ptr<T> value, const char* what) {
  if (!value) throw std::invalid_argument(std::string("pub_nub_channel: ") + what + " must not be empty");
  return value;
}

}  // namespace

pub_nub_channel::pub_nub_channel(std::shared_ptr<const pub_nub_config> config, std::shared_ptr<rest::http_client> client,
                                 std::shared_ptr<IChannelTimer> pollPause)
    : pub_nub_channel(std::move(config), std::move(client), std::move(pollPause), "pub_nub_channel") {}

// The initializers read config_ rather than the parameter, which has been moved from by then. This
// relies on config_ being declared before publishUri_ in the class.
pub_nub_channel::pub_nub_channel(std::shared_ptr<const pub_nub_config> config, std::shared_ptr<rest::http_client> client,
                                 std::shared_ptr<IChannelTimer> pollPause, const char* loggerName)
    : config_(required(std::move(config), "the configuration")),
      client_(required(std::move(client), "the HTTP client")),
      sink_(std::make_unique<poll_sink>(*this)),
      pollPause_(pollPause ? std::move(pollPause) : std::make_shared<async_channel_timer>()),
      publishUri_(config_) {
  log_ = logger::get_logger(loggerName);
  if (pub_nub_uri::plain_http_refused(*config_))
    log_->warning("\"usessl\" is false for ", config_->service_url,
                  ", which is no loopback host: the messaging service is reached over https");

  // An empty message gives the request a well-formed URI to start with. That URI is not sent from
  // here: publish calls prepare with the real one before each send.
  std::string uri;
  publishUri_.write_message(uri, pub_nub_publish_uri::message_text(message()));
  publishRequest_ = pub_nub_request(*client_, uri);
  publishRequest_->setReadTimeout(pub_nub_timing::publish_timeout(*config_));
  // With one attempt left there is no retry to delay, so the base delay is set only from two
  // attempts upwards.
  if (auto policy = publishRequest_->retryPolicy())
    if (policy->remainingAttempts() > 1)
      policy->setBaseDelay(pub_nub_timing::retry_base_delay(*config_, policy->remainingAttempts()));
  publishRequest_->setKeepAlive(true);
}

// The loop has to be gone before the members are, because it calls sink_ through a raw pointer.
pub_nub_channel::~pub_nub_channel() {
  if (log_->is_enabled(logger::trace)) log_->trace("stopping listening on channel: ", config_->channel);
  std::shared_ptr<poll_thread> listener;
  {
    // Swapping the pointer out keeps the lock short; the join that follows in reset runs without
    // it.
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener.swap(listener_);
  }
  // Stops and joins the loop (or, on the poll thread itself, lets it end on its own).
  listener.reset();
}

void pub_nub_channel::publish(const message& msg) {
  std::shared_ptr<rest::http_response> response;
  try {
    std::string uri;
    publishUri_.write_message(uri, pub_nub_publish_uri::message_text(msg));
    // Re-aiming and sending form one step: a second publisher calling prepare in between would
    // change the request under the first. The URI is built in a local string before the lock, so
    // waiting callers have that work behind them.
    std::lock_guard<std::mutex> lock(publishMutex_);
    publishRequest_->prepare(uri);
    response = publishRequest_->send();
  } catch (const std::exception& e) {
    // The lock guard was destroyed on leaving the try block, so this report also runs without the
    // publish mutex.
    report_error(pub_nub_exception_error(e));
    return;
  }
  // The error callback runs without the publish mutex, so that it may publish itself.
  handle_response(response);
}

void pub_nub_channel::start_listening() {
  // Held across the check and the creation, so that two simultaneous starts make one loop.
  std::lock_guard<std::mutex> lock(listenerMutex_);
  if (listener_) return;
  listener_ = std::make_shared<poll_thread>(
      std::make_shared<pub_nub_channel_listener>(config_, sink_.get(), client_, pollPause_));
}

void pub_nub_channel::stop_listening() {
  if (log_->is_enabled(logger::trace)) log_->trace("stopping listening on channel: ", config_->channel);
  stop_polling();
}

void pub_nub_channel::stop_polling() {
  std::shared_ptr<poll_thread> listener;
  {
    // The listener stays (a stopped channel does not listen again); the join runs without the lock.
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener = listener_;
  }
  if (listener) listener->stop();
}

// An empty result from pub_nub_response_error means there is nothing to report.
void pub_nub_channel::handle_response(const std::shared_ptr<rest::http_response>& response) {
  if (auto error = pub_nub_response_error(response)) report_error(*error);
}

}  // namespace messaging
