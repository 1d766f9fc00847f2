#pragma once
// messaging::IChannelTimer: the cancellable wait that a channel's own thread pauses on: the poll loop
// between failed polls, the heartbeat loop between heartbeats. Channels take one from outside, so that
// tests drive the waits with a clock of their own; async_channel_timer (AsyncChannelTimer.h) is the
// real one.
//
// Contract, that of AsyncTimer: run(duration) blocks until the duration has passed (Expired), until
// cancel() ends it (Cancelled) or the wait fails (Error). A cancel made while nobody waits is kept and
// ends the next run at once, so a stop that comes just before a wait begins is never lost. cancel()
// may come from any thread; run() from one thread at a time.

#include <chrono>

#include "common/AsyncTimer.h"

namespace messaging {

class IChannelTimer {
 public:
  virtual ~IChannelTimer() = default;
  virtual AsyncTimer::State run(std::chrono::milliseconds duration) = 0;
  virtual void cancel() = 0;
};

}  // namespace messaging
