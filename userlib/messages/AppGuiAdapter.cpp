/*
 * Connects three dialog handlers to the event notifier and disconnects them again. The
 * constructors only build the handlers; subscribeAll wraps each one in a callback and keeps the
 * returned id, which unsubscribeAll needs to undo it.
 */
#include "userlib/messages/AppGuiAdapter.h"

#include "modules/base/ServiceContainer.h"
#include "userlib/messages/CheckUpdateDialogMsgHandler.h"
#include "userlib/messages/ClickLearnMoreLinkMsgHandler.h"
#include "userlib/messages/InstallDialogMsgHandler.h"

AppGuiAdapter::AppGuiAdapter() : AppGuiAdapter(gaReporterFactory()) {}

AppGuiAdapter::AppGuiAdapter(AnalyticsReporterFactory reporters)
    : installHandler_(std::make_shared<InstallDialogMsgHandler>()),
      checkHandler_(std::make_shared<CheckUpdateDialogMsgHandler>()),
      learnMoreHandler_(std::make_shared<ClickLearnMoreLinkMsgHandler>(std::move(reporters))) {}

AppGuiAdapter::~AppGuiAdapter() = default;

// Needs an unsubscribeAll before it runs again, because storing a new id replaces the old one.
void AppGuiAdapter::subscribeAll() {
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  // The callback captures a copy of the shared pointer, not this, so it keeps the handler alive
  // without relying on the adapter.
  auto install = installHandler_;
  installSubscription_ = notifier->subscribe(
      SHOW_INSTALL_PROMPT, [install](UserCommandMessage& command) { install->onShowInstallPrompt(command); });
  auto check = checkHandler_;
  checkSubscription_ = notifier->subscribe(GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE,
                                           [check](UserCommandMessage& command) { check->onCheckForUpdate(command); });
  auto learnMore = learnMoreHandler_;
  learnMoreSubscription_ = notifier->subscribe(
      GUI_LEARN_MORE_CLICK_EVENT, [learnMore](UserCommandMessage& command) { learnMore->onLearnMoreClick(command); });
}

void AppGuiAdapter::unsubscribeAll() {
  if (!installSubscription_ && !checkSubscription_ && !learnMoreSubscription_) return;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  for (std::optional<SubscriptionId>* subscription :
       {&installSubscription_, &checkSubscription_, &learnMoreSubscription_}) {
    // An id is missing if subscribeAll was left early by an exception; the ones already stored are
    // still removed.
    if (!*subscription) continue;
    notifier->unsubscribe(**subscription);
    subscription->reset();
  }
}
