#pragma once
// The desktop user interface's receiver of the local link's session events ("begun" with the new
// session id, "ended" with the last one). The agent link calls it with its handler lock held, so it
// must not set or remove handlers of the link from inside the call.

#include "modules/IEventHandler.h"
#include "modules/SessionEvent.h"

class ISessionEventHandler : public IEventHandler {
 public:
  virtual void handleSessionEvent(SessionEvent event) = 0;
};
