#pragma once
// messaging::pub_nub_channel_listener: the long-poll loop of a channel of the remote messaging
// service, run on the channel's own thread by messaging::channel_listener.
//
// The loop:
// - The first subscribe request carries the time token "0"; every reply of status 200 gives the token
//   of the next one (pub_nub_subscribe_uri). The subscribe request object is kept alive and re-aimed
//   with prepare, so steady polling keeps one connection.
// - A reply of status 200 is read (pub_nub_subscribe_reply): messages whose type, lower-cased (ASCII),
//   is "request" go to the sink, in reply order; other types are dropped; then the presence actions, in
//   reply order. A reply whose items cannot be read delivers nothing and reports type 2 "Unexpected
//   error parsing messages: " + the reason; a token that cannot be read reports type 2 "PubNub format
//   error - PubNub returned an invalid JSON format" + the reason, and the next poll carries an empty
//   token.
// - A failed poll (no reply, or a status other than 200) is reported (pub_nub_response_error), and so
//   is an exception met while making or sending a request (type 3). The loop then starts over from "0"
//   with a fresh request on a fresh connection, after a pause: 1 s after the first failure, doubling up
//   to 30 s while polls keep failing, none again after a reply of status 200. A service that keeps
//   failing sees at most one poll per pause, never a busy loop. Subscribe requests make one attempt
//   each: the pause is the loop's own retry.
// - stop() ends the loop from any thread: it cancels the request in progress and the pause, so a
//   blocked poll or a pause ends at once and nothing of the cancelled poll is delivered. A stop before
//   the loop begins ends it at its first check.
//
// The sink's calls run on the loop's thread: deliveries only queue (the channel's listeners run on its
// delivery worker), reports run the channel's error callback right there. An error callback must not
// stop or destroy the channel inline (see pub_nub_channel); should it do so anyway, the loop touches
// nothing of the sink after the report returns, as it checks its running flag after every report.
//
// Locks: the mutex guards the request pointer between stop (cancel) and its replacement; send runs
// without it, so that stop can cancel it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/IChannelTimer.h"
#include "messaging/Message.h"
#include "messaging/MessagingError.h"

namespace rest {
class http_client;
class http_request;
class http_response;
}  // namespace rest

namespace messaging {

struct pub_nub_config;

class pub_nub_channel_listener {
 public:
  // Where the loop hands what it receives and what goes wrong: the channel.
  class sink {
   public:
    virtual ~sink() = default;
    // To the listeners of msg.context.
    virtual void deliver_message(const message& msg) = 0;
    virtual void deliver_presence(const std::string& action) = 0;
    // To the error callback, when one is set.
    virtual void report(const messaging_error& error) = 0;
  };

  static constexpr std::chrono::seconds FIRST_PAUSE{1};
  static constexpr std::chrono::seconds LONGEST_PAUSE{30};

  // `target` must outlive the loop's run (the channel joins the loop before it goes). Running from
  // the start: a stop before the thread begins still ends the loop at once.
  pub_nub_channel_listener(std::shared_ptr<const pub_nub_config> config, sink* target,
                           std::shared_ptr<rest::http_client> client, std::shared_ptr<IChannelTimer> pause);

  void run();
  void stop();
  bool running() const { return running_; }

  // The pause after a failed poll that followed a pause of `previous` (0 after a success).
  static std::chrono::seconds next_pause(std::chrono::seconds previous);

 private:
  // A fresh one-attempt keep-alive request aimed at `uri`, in place of the current one; empty once
  // stopped.
  std::shared_ptr<rest::http_request> replace_request(const std::string& uri);
  // Delivers what a status-200 reply holds; returns the next token.
  std::string handle_reply(const std::string& body);
  void report(const messaging_error& error);
  std::string subscribe_uri(const std::string& token) const;

  const std::shared_ptr<const pub_nub_config> config_;
  sink* const sink_;
  const std::shared_ptr<rest::http_client> client_;
  const std::shared_ptr<IChannelTimer> pause_;
  const std::string presenceChannel_;
  std::mutex mutex_;
  std::shared_ptr<rest::http_request> request_;
  std::atomic<bool> running_{true};
};

}  // namespace messaging
