#pragma once
// messaging::async_channel_timer: the channels' wait on the steady clock, an AsyncTimer (logger
// "AsyncTimer").

#include "messaging/IChannelTimer.h"

namespace messaging {

class async_channel_timer : public IChannelTimer {
 public:
  AsyncTimer::State run(std::chrono::milliseconds duration) override { return timer_.run(duration); }
  void cancel() override { timer_.cancel(); }

 private:
  AsyncTimer timer_;
};

}  // namespace messaging
