#include "messaging/PubNubHeartbeatChannel.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "logging/Logger.h"
#include "messaging/AsyncChannelTimer.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubRequest.h"
#include "messaging/PubNubResponseError.h"
#include "messaging/PubNubTiming.h"
#include "messaging/PubNubUri.h"

namespace messaging {

// The heartbeat rounds, on the heartbeat thread. It holds the client, so that the request's pool
// outlives the request even when the loop outlives the channel (a channel destroyed on this thread).
class pub_nub_heartbeat_channel::heartbeat_loop {
 public:
  heartbeat_loop(pub_nub_heartbeat_channel& channel, std::shared_ptr<rest::http_client> client,
                 std::shared_ptr<IChannelTimer> timer, std::chrono::seconds period)
      : channel_(channel),
        client_(std::move(client)),
        request_(pub_nub_request(*client_, pub_nub_heartbeat_uri(channel.config_).text())),
        timer_(std::move(timer)),
        period_(period) {
    request_->setKeepAlive(true);
  }

  void run() {
    while (running_) {
      try {
        if (timer_->run(period_) != AsyncTimer::Expired || !running_) continue;
        const std::shared_ptr<rest::http_response> response = request_->send();
        if (!running_) break;
        channel_.handle_response(response);
      } catch (const std::exception& e) {
        // One failed round; the next one still runs.
        if (running_) channel_.report_error(pub_nub_exception_error(e));
      }
    }
  }

  void stop() {
    if (!running_.exchange(false)) return;
    timer_->cancel();
    request_->cancel();
  }

  void arm() { running_ = true; }

 private:
  pub_nub_heartbeat_channel& channel_;
  const std::shared_ptr<rest::http_client> client_;
  const std::shared_ptr<rest::http_request> request_;
  const std::shared_ptr<IChannelTimer> timer_;
  const std::chrono::seconds period_;
  std::atomic<bool> running_{false};
};

namespace {
std::chrono::seconds periodOf(const std::shared_ptr<const pub_nub_config>& config) {
  // Without a heartbeat the loop never starts; the value only fills the field.
  return config ? pub_nub_timing::heartbeat_period(*config).value_or(std::chrono::seconds(1)) : std::chrono::seconds(1);
}
}  // namespace

pub_nub_heartbeat_channel::pub_nub_heartbeat_channel(std::shared_ptr<const pub_nub_config> config,
                                                     std::shared_ptr<rest::http_client> client,
                                                     std::shared_ptr<IChannelTimer> heartbeatTimer,
                                                     std::shared_ptr<IChannelTimer> pollPause)
    : pub_nub_channel(config, client, std::move(pollPause), "pub_nub_heartbeat_channel"),
      loop_(std::make_shared<heartbeat_loop>(*this, client_,
                                             heartbeatTimer ? std::move(heartbeatTimer)
                                                            : std::make_shared<async_channel_timer>(),
                                             periodOf(config_))) {}

pub_nub_heartbeat_channel::~pub_nub_heartbeat_channel() {
  stop_heartbeat();
  {
    std::lock_guard<std::mutex> lock(leaveMutex_);
    if (leaveRequest_) leaveRequest_->cancel();
  }
  std::shared_ptr<heartbeat_thread> thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    thread.swap(thread_);
  }
  // Joins the heartbeat thread (on that thread itself: lets it end on its own). The base then ends
  // the poll loop.
  thread.reset();
}

void pub_nub_heartbeat_channel::start_heartbeat() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (started_) return;
  started_ = true;
  if (!pub_nub_timing::has_heartbeat(*config_)) {
    if (log_->is_enabled(logger::debug))
      log_->debug("no heartbeat configured: no presence heartbeat is sent on channel: ", config_->channel);
    return;
  }
  loop_->arm();
  thread_ = std::make_shared<heartbeat_thread>(loop_);
}

void pub_nub_heartbeat_channel::stop_listening() {
  if (log_->is_enabled(logger::trace)) log_->trace("stopping heartbeat on channel: ", config_->channel, "-pnpres");
  stop_heartbeat();
}

void pub_nub_heartbeat_channel::stop_heartbeat() {
  std::shared_ptr<heartbeat_thread> thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    // A heartbeat stopped before it started never starts.
    started_ = true;
    thread = thread_;
  }
  // Cancels a wait or a request at once; joins, unless this is the heartbeat thread itself.
  if (thread) thread->stop();
}

void pub_nub_heartbeat_channel::leave() {
  if (log_->is_enabled(logger::trace)) log_->trace("leaving channel : ", config_->channel);
  std::shared_ptr<rest::http_response> response;
  try {
    std::shared_ptr<rest::http_request> request = pub_nub_request(*client_, pub_nub_leave_uri(config_).text());
    {
      std::lock_guard<std::mutex> lock(leaveMutex_);
      leaveRequest_ = request;
    }
    response = request->send();
  } catch (const std::exception& e) {
    report_error(pub_nub_exception_error(e));
    return;
  }
  handle_response(response);
}

}  // namespace messaging
