#pragma once
// messaging::pub_nub_heartbeat_channel: the listening channel of a session over the remote messaging
// service. Besides receiving (pub_nub_channel), it keeps the client's presence alive with a heartbeat
// request on a timer of its own, and tells the service when it leaves.
//
// - start_heartbeat(): starts the heartbeat thread, once in the channel's life (a second call, also
//   after a stop, does nothing). Every period (pub_nub_timing::heartbeat_period: 4 s for a heartbeat of
//   10) it sends the heartbeat request, one kept-alive request object for the channel's life, so the
//   first heartbeat goes one period after the start and the next one period after each answer. A
//   configuration without "heartbeat" sends none: start_heartbeat only says so at debug level.
// - A round that fails is reported and the next round still runs: a reply other than 200 as
//   pub_nub_response_error makes it, an exception as type 3.
// - stop_listening(): stops the heartbeat only (a wait or a request in progress is cancelled at once);
//   the poll loop goes on and received messages are still delivered until the channel is destroyed. A
//   second stop only writes its trace line.
// - leave(): on the caller's thread, sends the leave request (no heartbeat key) and reports its
//   failure; it stops neither the heartbeat nor the poll loop.
// - Destruction: stops the heartbeat, cancels a leave in progress on another thread, then ends the
//   poll loop.
//
// Threads and callbacks as in pub_nub_channel: heartbeat failures reach the error callback on the
// heartbeat thread, leave failures on the caller's. An error callback must not stop or destroy the
// channel inline; a stop_listening from the heartbeat thread anyway only ends the heartbeat loop, which
// is joined at destruction.

#include <memory>
#include <mutex>

#include "messaging/PubNubChannel.h"

namespace messaging {

class pub_nub_heartbeat_channel : public pub_nub_channel {
 public:
  // `heartbeatTimer` times the heartbeats and `pollPause` the pauses after failed polls; empty for the
  // steady clock.
  pub_nub_heartbeat_channel(std::shared_ptr<const pub_nub_config> config, std::shared_ptr<rest::http_client> client,
                            std::shared_ptr<IChannelTimer> heartbeatTimer = nullptr,
                            std::shared_ptr<IChannelTimer> pollPause = nullptr);
  ~pub_nub_heartbeat_channel() override;

  void stop_listening() override;
  void leave() override;
  virtual void start_heartbeat();

 private:
  class heartbeat_loop;
  using heartbeat_thread = channel_listener<heartbeat_loop>;

  void stop_heartbeat();

  const std::shared_ptr<heartbeat_loop> loop_;
  // Guards started_ and thread_: the heartbeat starts at most once, never after a stop.
  std::mutex threadMutex_;
  bool started_ = false;
  std::shared_ptr<heartbeat_thread> thread_;
  std::mutex leaveMutex_;
  std::shared_ptr<rest::http_request> leaveRequest_;
};

}  // namespace messaging
