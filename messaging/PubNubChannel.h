#pragma once
// messaging::pub_nub_channel: the concrete channel over the remote publish/subscribe messaging
// service, for one channel name, one access token and one client identity (its pub_nub_config). It
// publishes one HTTP GET per message and receives with a long-poll loop on a thread of its own
// (pub_nub_channel_listener); the request URIs are those of PubNubUri.h. The channels of one session
// share one rest::http_client.
//
// - publish(message): on the caller's thread, one at a time per channel (a second caller waits), on
//   one kept-alive request that is re-aimed for every message, so publishing keeps its connection.
//   Returns once the service answered; a failure (pub_nub_response_error, or type 3 for an exception)
//   goes to the error callback, never to the caller. The read time-out and the retry delay come from
//   `heartbeat` (pub_nub_timing).
// - start_listening(): starts the poll loop the first time only; a stopped channel never listens
//   again. Received messages of type "request" (any letter case; delivered lower-cased) reach the
//   listeners of their context on the delivery worker; presence events reach the presence listeners.
// - stop_listening(): ends the poll loop (a blocked poll is cancelled, nothing of it is delivered) and
//   waits for its thread. Messages already handed on are still delivered; the delivery worker ends with
//   the channel.
// - handle_response(response): reports the error of a reply other than 200.
// - Plain http only to a loopback host: a false "usessl" for another host is overridden (https), with
//   one warning when the channel is made.
//
// Threads and callbacks. The error callback runs on the thread that met the failure: the publisher's
// for publishes, the poll thread for polls (and the heartbeat thread, pub_nub_heartbeat_channel). An
// error callback must not stop or destroy the channel inline: it should hand such work to another
// thread. A stop_listening that comes from the poll thread anyway only ends the loop (it never throws
// std::system_error); the thread is joined when the channel is destroyed. A channel destroyed on its
// own poll thread logs an error and leaves the loop to end on its own.
//
// No secret reaches a log: URIs (which carry the token) are never logged.

#include <memory>
#include <mutex>

#include "messaging/AbstractChannel.h"
#include "messaging/ChannelListener.h"
#include "messaging/IChannelTimer.h"
#include "messaging/PubNubChannelListener.h"
#include "messaging/PubNubUri.h"

namespace rest {
class http_client;
class http_request;
class http_response;
}  // namespace rest

namespace messaging {

struct pub_nub_config;

class pub_nub_channel : public abstract_channel {
 public:
  // `pollPause` is the wait between failed polls; empty for the steady clock (async_channel_timer).
  // Throws std::invalid_argument for an empty configuration or client.
  pub_nub_channel(std::shared_ptr<const pub_nub_config> config, std::shared_ptr<rest::http_client> client,
                  std::shared_ptr<IChannelTimer> pollPause = nullptr);
  ~pub_nub_channel() override;

  void publish(const message& msg) override;
  void start_listening() override;
  void stop_listening() override;

  virtual void handle_response(const std::shared_ptr<rest::http_response>& response);

  const pub_nub_config& config() const { return *config_; }

 protected:
  pub_nub_channel(std::shared_ptr<const pub_nub_config> config, std::shared_ptr<rest::http_client> client,
                  std::shared_ptr<IChannelTimer> pollPause, const char* loggerName);

  // Ends the poll loop and joins it (not on the poll thread itself).
  void stop_polling();

  const std::shared_ptr<const pub_nub_config> config_;
  const std::shared_ptr<rest::http_client> client_;

 private:
  struct poll_sink;
  using poll_thread = channel_listener<pub_nub_channel_listener>;

  const std::unique_ptr<poll_sink> sink_;
  const std::shared_ptr<IChannelTimer> pollPause_;
  std::mutex listenerMutex_;
  std::shared_ptr<poll_thread> listener_;
  const pub_nub_publish_uri publishUri_;
  std::mutex publishMutex_;
  std::shared_ptr<rest::http_request> publishRequest_;
};

}  // namespace messaging
