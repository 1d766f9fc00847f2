#pragma once
// messaging::channel_factory: makes a new channel stack of one kind, ready to be listened on.

#include <memory>

#include "messaging/Channel.h"

namespace messaging {

class channel_factory {
 public:
  virtual ~channel_factory() = default;
  virtual std::shared_ptr<channel> create_default_channel() = 0;
};

}  // namespace messaging
