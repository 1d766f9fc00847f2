/*
 * Repeats subscribe requests until stopped, passing the time token of each good reply into the
 * next request. run drives the loop and keeps token, pause and current request as locals;
 * handle_reply turns a body into sink calls and the next token. stop works from other threads
 * through running_, request_ and the timer. The request is therefore held twice, as a local for
 * sending and as request_ for cancelling.
 */
#include "messaging/PubNubChannelListener.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "http/NoRetryPolicy.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubRequest.h"
#include "messaging/PubNubResponseError.h"
#include "messaging/PubNubSubscribeReply.h"
#include "messaging/PubNubUri.h"

namespace messaging {

namespace {

const char* const REQUEST_TYPE = "request";

// Changes letters A to Z in place and leaves other bytes alone, so the result does not depend on
// the locale.
void lowerAscii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

// std::min takes its arguments by reference, so before C++17 LONGEST_PAUSE needs this definition
// outside the class to link.
constexpr std::chrono::seconds pub_nub_channel_listener::FIRST_PAUSE;
constexpr std::chrono::seconds pub_nub_channel_listener::LONGEST_PAUSE;

// The presence channel name is formed before the body checks the pointers, hence the guard against
// an empty config_ in the initializer.
pub_nub_channel_listener::pub_nub_channel_listener(std::shared_ptr<const pub_nub_config> config, sink* target,
                                                   std::shared_ptr<rest::http_client> client,
                                                   std::shared_ptr<IChannelTimer> pause)
    : config_(std::move(config)),
      sink_(target),
      client_(std::move(client)),
      pause_(std::move(pause)),
      presenceChannel_(config_ ? config_->channel + "-pnpres" : std::string()) {
  if (!config_ || !sink_ || !client_ || !pause_)
    throw std::invalid_argument("pub_nub_channel_listener: configuration, sink, client and timer must be given");
}

// Starting from 0 the pauses run 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to LONGEST_PAUSE
// and stays there.
std::chrono::seconds pub_nub_channel_listener::next_pause(std::chrono::seconds previous) {
  if (previous < FIRST_PAUSE) return FIRST_PAUSE;
  return std::min(previous * 2, LONGEST_PAUSE);
}

std::string pub_nub_channel_listener::subscribe_uri(const std::string& token) const {
  return pub_nub_subscribe_uri(config_, token).text();
}

void pub_nub_channel_listener::run() {
  std::string token = "0";
  std::chrono::seconds pause{0};
  std::shared_ptr<rest::http_request> request;
  while (running_) {
    bool failed = false;
    try {
      if (request)
        request->prepare(subscribe_uri(token));
      else
        request = replace_request(subscribe_uri(token));
      // replace_request returns empty when a stop came first, so there is nothing to send.
      if (!request) break;
      const std::shared_ptr<rest::http_response> response = request->send();
      // A stop cancelled the poll, or came while it ran: nothing of it is delivered.
      if (!running_) break;
      if (response && response->statusCode() == 200) {
        // Cleared as soon as the status is good, so the next failure waits 1 second again, however
        // long the earlier pauses had grown.
        pause = std::chrono::seconds(0);
        token = handle_reply(response->body());
      } else {
        failed = true;
        if (auto error = pub_nub_response_error(response)) report(*error);
      }
    } catch (const std::exception& e) {
      failed = true;
      report(pub_nub_exception_error(e));
    }
    // A good poll goes straight on to the next one without a pause; after a stop, `continue` leads
    // to the loop condition, which ends the loop.
    if (!running_ || !failed) continue;
    // Start over from "0" on a fresh connection, after the pause.
    request.reset();
    token = "0";
    pause = next_pause(pause);
    pause_->run(pause);
  }
}

// Clearing the flag and cancelling under one lock leaves replace_request no gap: it either sees
// running_ false, or has already stored its request where this cancel reaches it.
void pub_nub_channel_listener::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  if (request_) request_->cancel();
  pause_->cancel();
}

std::shared_ptr<rest::http_request> pub_nub_channel_listener::replace_request(const std::string& uri) {
  // Built and configured before the lock is taken, so a stop does not wait for this work.
  std::shared_ptr<rest::http_request> fresh = pub_nub_request(*client_, uri);
  fresh->setRetryPolicy(std::make_shared<rest::no_retry_policy>());
  fresh->setKeepAlive(true);
  // The old request goes after the lock (it is declared first): its pool runs no code under our mutex.
  std::shared_ptr<rest::http_request> old;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return nullptr;
  old = std::move(request_);
  request_ = fresh;
  return fresh;
}

// Items and token are read in separate try blocks, so a reply with unreadable items can still
// yield its token and let polling move on.
std::string pub_nub_channel_listener::handle_reply(const std::string& body) {
  const pub_nub_subscribe_reply reply(body);
  pub_nub_subscribe_reply::contents contents;
  bool read = true;
  try {
    contents = reply.items(presenceChannel_);
  } catch (const std::exception& e) {
    read = false;
    report(messaging_error{messaging_error::MESSAGE_NOT_PROCESSED, std::string("Unexpected error parsing messages: ") + e.what()});
    // The error callback may have stopped the channel; returning here keeps the rest of this
    // method away from the sink.
    if (!running_) return std::string();
  }
  if (read) {
    for (message& msg : contents.messages) {
      lowerAscii(msg.type);
      if (msg.type == REQUEST_TYPE) sink_->deliver_message(msg);
    }
    for (const std::string& action : contents.presence_actions) sink_->deliver_presence(action);
  }
  try {
    return reply.time_token();
  } catch (const std::exception& e) {
    report(messaging_error{messaging_error::MESSAGE_NOT_PROCESSED,
                           std::string("PubNub format error - PubNub returned an invalid JSON format") + e.what()});
    return std::string();
  }
}

void pub_nub_channel_listener::report(const messaging_error& error) {
  // A report after a stop would reach a channel that may be going.
  if (running_) sink_->report(error);
}

}  // namespace messaging
