#pragma once
// The desktop user interface's receiver of the transfer client's system status ("paused", "resumed",
// "shut_down"). Called with the agent link's handler lock held, like ISessionEventHandler.

#include "modules/IEventHandler.h"
#include "modules/SystemStatusEvent.h"

class ISystemStatusEventHandler : public IEventHandler {
 public:
  virtual void handleSystemStatusEvent(SystemStatusEvent event) = 0;
};
