#pragma once
// ts::ptl::BroadcastOnceSignal: a broadcast signal that forgets all its handlers after every broadcast,
// so each handler is called at most once: a one-shot subscription waits for the next broadcast. A
// broadcast with no handlers delivers nothing. A broadcast refused for a handler of another type
// ("Type is invalid") keeps the handlers.

#include "autodelivery/BroadcastSignal.h"

namespace ts {
namespace ptl {

class BroadcastOnceSignal : public BroadcastSignal {
 protected:
  void fired() override { clearHandlersLocked(); }
};

}  // namespace ptl
}  // namespace ts
