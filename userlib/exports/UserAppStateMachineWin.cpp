/*
 * Both calls look the state machine up afresh, so no pointer to it is kept between calls.
 */
#include "userlib/exports/UserAppStateMachineWin.h"

#include "modules/base/ServiceContainer.h"
#include "userlib/messages/UserAppStateMachine.h"

std::int32_t UserAppStateMachineWin::getState() { return ServiceContainer::resolve<UserAppStateMachine>()->getState(); }

std::string UserAppStateMachineWin::getStateAsString(std::int32_t state) const {
  return ServiceContainer::resolve<UserAppStateMachine>()->stateToString(state);
}
