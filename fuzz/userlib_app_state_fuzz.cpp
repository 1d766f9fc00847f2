// The desktop application's state as the user interface hands it to the user library
// (UserAppStateMachine and the exported UserAppStateMachineWin): a sequence of state numbers of any
// value, asked for and set, with the event notifier registered or missing at each step.
//
// Properties:
// - a number's name is the designed one ("initializing" ... "active" for 0 to 5), the empty text for
//   any other, through the module and the export alike;
// - a change to another state is announced exactly once, as "App State changed" with that name, in
//   the order of the changes; setting the current state announces nothing;
// - with no notifier registered, a change raises the container's lookup error, is not announced and
//   leaves the state as it was;
// - the state read is always the last one set successfully.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "tests/support/RecordingEventNotifier.h"
#include "userlib/exports/UserAppStateMachineWin.h"
#include "userlib/messages/UserAppStateMachine.h"

namespace {

std::string designedName(std::int32_t state) {
  static const char* const kNames[] = {"initializing", "pausing", "paused", "resuming", "resumed", "active"};
  return state >= 0 && state <= 5 ? kNames[state] : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  UserAppStateMachine machine;
  ServiceContainer::registerInstance<UserAppStateMachine>(&machine);
  RecordingEventNotifier notifier;
  UserAppStateMachineWin exported;
  std::int32_t expected = 0;
  std::vector<std::string> announced;
  for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
    const std::int32_t state =
        input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int32_t>(-1, 6) : input.ConsumeIntegral<std::int32_t>();
    FUZZ_CHECK(machine.stateToString(state) == designedName(state));
    FUZZ_CHECK(exported.getStateAsString(state) == designedName(state));
    const bool registered = input.ConsumeIntegralInRange(0, 7) > 0;
    if (registered)
      ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    else
      ServiceContainer::unregister<IEventNotifier>();
    bool refused = false;
    try {
      machine.setState(state);
    } catch (const std::out_of_range&) {
      refused = true;
    }
    if (state != expected) {
      FUZZ_CHECK(refused == !registered);
      if (registered) {
        expected = state;
        announced.push_back(designedName(state));
      }
    } else {
      FUZZ_CHECK(!refused);
    }
    FUZZ_CHECK(machine.getState() == expected);
    FUZZ_CHECK(exported.getState() == expected);
  }
  const std::vector<UserCommandMessage> published = notifier.messages();
  FUZZ_CHECK(published.size() == announced.size());
  for (std::size_t i = 0; i < published.size(); ++i) {
    FUZZ_CHECK(published[i].getUserCommandType() == APP_STATE_CHANGED);
    FUZZ_CHECK(published[i].getValue(UserCommandKeys::APP_STATE_KEY) == announced[i]);
  }
  ServiceContainer::unregister<IEventNotifier>();
  ServiceContainer::unregister<UserAppStateMachine>();
  return 0;
}
