#pragma once
// AppGuiAdapter: joins the update service and the desktop user interface for the three update
// dialogs: the install prompt (InstallDialogMsgHandler), the user's own check for updates
// (CheckUpdateDialogMsgHandler) and the prompt's "Learn more" link (ClickLearnMoreLinkMsgHandler).
// The update service owns it, calls subscribeAll last in its start and unsubscribeAll last in its
// stop.
//
// subscribeAll subscribes, on the registered IEventNotifier and in this order, "Show install prompt"
// (8), "Gui show check for update response" (23) and "GUI learn more click event" (44) to their
// handlers; unsubscribeAll removes the subscriptions it made, in the same order, and touches nothing
// (not even the ServiceContainer) when there are none. Requests the handlers sent (21 and 22) keep
// their handler alive in the notifier, so an answer that comes after unsubscribeAll is still handled.
// Not for use from several threads at once.

#include <memory>
#include <optional>

#include "modules/base/IEventNotifier.h"
#include "userlib/update/AnalyticsReporterFactory.h"

class InstallDialogMsgHandler;
class CheckUpdateDialogMsgHandler;
class ClickLearnMoreLinkMsgHandler;

class AppGuiAdapter {
 public:
  // The "Learn more" reporter from gaReporterFactory().
  AppGuiAdapter();
  explicit AppGuiAdapter(AnalyticsReporterFactory reporters);
  virtual ~AppGuiAdapter();
  AppGuiAdapter(const AppGuiAdapter&) = delete;
  AppGuiAdapter& operator=(const AppGuiAdapter&) = delete;

  virtual void subscribeAll();
  virtual void unsubscribeAll();

 private:
  std::shared_ptr<InstallDialogMsgHandler> installHandler_;
  std::shared_ptr<CheckUpdateDialogMsgHandler> checkHandler_;
  std::shared_ptr<ClickLearnMoreLinkMsgHandler> learnMoreHandler_;
  std::optional<SubscriptionId> installSubscription_;
  std::optional<SubscriptionId> checkSubscription_;
  std::optional<SubscriptionId> learnMoreSubscription_;
};
