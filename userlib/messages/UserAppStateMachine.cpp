/*
 * Keeps the state as one atomic number and publishes its name on each real change. The module
 * phases are empty, so setState depends on a registered notifier and not on start having run.
 */
#include "userlib/messages/UserAppStateMachine.h"

#include "logging/Logger.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "modules/base/UserCommandMessage.h"

UserAppStateMachine::UserAppStateMachine() : log_(logger::get_logger("UserAppStateMachine")) {}

UserAppStateMachine::~UserAppStateMachine() = default;

std::string UserAppStateMachine::getModuleName() { return "UserAppStateMachine"; }

void UserAppStateMachine::initialize() {}
void UserAppStateMachine::start() {}
void UserAppStateMachine::stop() {}
void UserAppStateMachine::cleanup() {}

std::int32_t UserAppStateMachine::getState() const { return state_.load(); }

void UserAppStateMachine::setState(std::int32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting 2 twice in a row announces "paused" once.
  if (state_.load() == state) return;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  state_.store(state);
  UserCommandMessage changed(APP_STATE_CHANGED);
  changed.setValue(UserCommandKeys::APP_STATE_KEY, stateToString(state));
  notifier->publish(changed);
}

std::string UserAppStateMachine::stateToString(std::int32_t state) const {
  static const char* const kNames[] = {"initializing", "pausing", "paused", "resuming", "resumed", "active"};
  // The array has six entries, so 5 gives "active", while 6 and -1 give the empty string instead
  // of reading outside it.
  return state >= 0 && state < static_cast<std::int32_t>(sizeof kNames / sizeof kNames[0]) ? kNames[state] : "";
}
