#pragma once
// AutoDeliveryAdapter: the process module of the user library that owns watched-folder delivery. It
// keeps the user's subscriptions (one per auto-delivery id) and, for each valid one, one delivery
// driver: an AutoDeliveryDownload for the direction "DOWNLOAD", an AutoDeliveryUpload for "UPLOAD". It
// owns the helpers that have no module of their own (the start-up validator, the page's request
// handler, a token helper, the subscription state observer and the watched-folder menu adapter) and
// subscribes them with itself. Module name "AutoDeliveryAdapter"; the controller registers it in the
// ServiceContainer under AutoDeliveryAdapter, where the state observer finds it.
//
// start: the page's "autodeliveryfolderselect" on the messaging provider (ISessionMessaging), the
// four user-command handlers below, the helpers (observer, page requests, menu), then the pass over
// the stored tokens on a worker thread of the module, so that start never waits for the portal. The
// pass stores each stored token's subscription under its id, then has it validated
// (AutoDeliveryInitLocal::validate, whose outcome comes back as 29 or 30); while it runs the state is
// CONFIGURING, and the page's state queries wait. Its end checks the state again.
// stop: no driver is added and no subscription validated again from here on; the contexts, handlers
// and helpers are removed, the pass is joined (it ends after the validation under way), and every
// driver is shut down at once and dropped. The subscriptions stay. Each step runs even when one
// before it failed; the first failure is thrown at the end.
//
// User commands handled (on the notifier's delivery thread):
//   29 "Subscription valid"          (skipped while stopping, and when the id no longer holds the
//                                    message's token: the page ended or renewed it since) the
//                                    subscription is stored, the state checked, and the id's driver
//                                    started: the one it has when that one is still active and was
//                                    made for this very subscription, else a fresh one (the old one is
//                                    marked for shutdown and, unless a transfer of the id runs, shut
//                                    down at once; a running one is kept until the id's next "Auto
//                                    Delivery monitor done" finds it idle). Then 37 "Auto Delivery
//                                    configured"; never without a started driver.
//   30 "Subscription invalid"        (also after stop) the id's token leaves the configuration unless
//                                    a newer one was saved (AutoDeliveryInitHelper::dropRefusedToken);
//                                    the subscription and the driver go (at once), the state is checked
//                                    and 38 "Auto Delivery not configured" goes out. When a newer token
//                                    is kept, only what carries the refused token goes, and 38 only
//                                    with its subscription.
//   32 "Auto Delivery monitor done"  (skipped while stopping, and for an id that holds nothing any
//                                    more) retired drivers of the id that no longer run a transfer are
//                                    shut down; the subscription is validated again
//                                    (AutoDeliveryInitLocal::validateMonitorSubscription).
//   35 "Auto Delivery terminate"     (also after stop; the page has removed the token) the driver is
//                                    marked for shutdown (it sends "auto-delivery-disabled"), 38 goes
//                                    out, and the subscription is erased (an unknown id leaves no
//                                    entry). When no transfer of the id runs, the driver is also shut
//                                    down at once and dropped, and the token revoked at the portal now;
//                                    otherwise the driver finishes its transfer and its "monitor done"
//                                    revokes it.
// Sent: 33 "Auto Delivery folder select" (the page's request as indented JSON of its six fields, byte
// for byte also where a text is not UTF-8, for the desktop user interface, which answers the page
// itself), 37 and 38 (the subscription's payload).
//
// State (logConfigurationState): 0 NOT_CONFIGURED when no token is stored; 1 CONFIGURING while the
// pass runs or some subscription is not valid; 2 CONFIGURED when every subscription held is valid,
// with the list of {"autoDeliveryId", "emailAddress"} of the valid ones in id order. Logged at debug
// level as "Auto delivery is CONFIGURED (v of t user subscriptions configured)" and so on.
//
// "A transfer of the id runs" is ITransferEventDelegator::findAutoDeliveryHandler. The configuration,
// notifier, messaging provider and delegator are looked up in the ServiceContainer at each use.
//
// Locks: the subscriptions lock guards the subscriptions, the drivers lock the drivers and the
// retired drivers; neither is held while the other is taken, nor while a driver, a helper or a
// service is called. The pass flag and the stopping flag are atomics. Requests of the page
// (folder select, state queries) come on the messaging threads.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "autodelivery/SubscriptionStateObserver.h"
#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"
#include "portal/MessageFormatter.h"

class AutoDeliveryGuiAdapter;
class AutoDeliveryInitBrowser;
class AutoDeliveryInitHelper;
class AutoDeliveryInitLocal;
class AutoDeliveryTransferGenerator;
class PLUserSubscription;

class AutoDeliveryAdapter : public IProcessModule {
 public:
  using Subscription = std::shared_ptr<PLUserSubscription>;
  using Driver = std::shared_ptr<AutoDeliveryTransferGenerator>;

  static constexpr int NOT_CONFIGURED = SubscriptionStateObserver::NOT_CONFIGURED;
  static constexpr int CONFIGURING = SubscriptionStateObserver::CONFIGURING;
  static constexpr int CONFIGURED = SubscriptionStateObserver::CONFIGURED;

  AutoDeliveryAdapter();
  // Joins the pass when stop was not called; drivers are not shut down here (stop does that).
  ~AutoDeliveryAdapter() override;
  AutoDeliveryAdapter(const AutoDeliveryAdapter&) = delete;
  AutoDeliveryAdapter& operator=(const AutoDeliveryAdapter&) = delete;

  std::string getModuleName() override { return "AutoDeliveryAdapter"; }
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override {}

  virtual int logConfigurationState(std::vector<Json::Value>& configured);
  virtual void subscribeContexts();
  virtual void unsubscribeContexts();
  virtual void startHelpers();
  virtual void stopHelpers();
  virtual void registerCommandHandlers();
  virtual void unregisterCommandHandlers();
  virtual void checkStoredTokens();
  virtual void processAutoDeliveryFolderSelect(const MessagingService::SessionMessage& request);
  virtual void addDriver(const Subscription& subscription);
  virtual Driver getDriver(const std::string& autoDeliveryId);
  virtual void stopDriver(const std::string& autoDeliveryId);
  virtual void removeDriver(const std::string& autoDeliveryId);
  virtual void removeAllDrivers();
  virtual void notifyConfigured(const PLUserSubscription& subscription);
  virtual void notifyNotConfigured(const PLUserSubscription& subscription);
  virtual void reportDriverEnabled(const Driver& driver);

  void storeSubscription(const std::string& autoDeliveryId, const Subscription& subscription);
  Subscription getSubscription(const std::string& autoDeliveryId);

  void handleSubscriptionValid(const UserCommandMessage& message);
  void handleSubscriptionInvalid(const UserCommandMessage& message);
  void handleMonitorDone(const UserCommandMessage& message);
  void handleTerminate(const UserCommandMessage& message);

  // Returns once the stored-token pass of the last start has ended (at once when none runs); for the
  // thread that drives the phases.
  void waitForStoredTokenPass();
  // Drivers marked for shutdown that still run a transfer, kept until they are idle.
  std::size_t retiredDriverCount();

 protected:
  // The driver of the subscription's direction; none for another direction. Made with
  // std::make_shared, not started.
  virtual Driver makeDriver(const Subscription& subscription);
  // Whether a watched-folder transfer of the id runs now.
  virtual bool transferRuns(const std::string& autoDeliveryId);

 private:
  using Carries = std::function<bool(const PLUserSubscription&)>;

  // The stored-token pass, on the worker thread.
  void runStoredTokenPass();
  // Marks the replaced driver; shut down at once when idle, else kept among the retired.
  void retire(const Driver& driver, const std::string& autoDeliveryId);
  // Shuts down and drops the retired drivers of the id that run no transfer any more.
  void releaseIdleRetired(const std::string& autoDeliveryId);
  // Shuts the id's driver and retired drivers down at once and drops them, those whose subscription
  // `carries` says so; true when one went.
  bool removeDriversOf(const std::string& autoDeliveryId, const Carries& carries);
  // Erases the id's subscription when `carries` says so; true when it went.
  bool eraseSubscription(const std::string& autoDeliveryId, const Carries& carries);
  // Whether the id holds a subscription, a driver or a retired driver.
  bool holds(const std::string& autoDeliveryId);
  std::vector<Json::Value> listConfiguredLocked() const;
  void publish(const UserCommandMessage& message);

  std::map<std::string, Subscription> subscriptions_;  // guarded by subscriptionsLock_
  std::map<std::string, Driver> drivers_;              // guarded by driversLock_
  std::vector<std::pair<std::string, Driver>> retired_;  // guarded by driversLock_
  const std::shared_ptr<AutoDeliveryInitLocal> initLocal_;
  const std::shared_ptr<AutoDeliveryInitBrowser> initBrowser_;
  const std::shared_ptr<AutoDeliveryInitHelper> initHelper_;
  MessageFormatter formatter_;
  SubscriptionStateObserver observer_;
  const std::shared_ptr<AutoDeliveryGuiAdapter> guiAdapter_;
  SubscriptionId validId_;
  SubscriptionId invalidId_;
  SubscriptionId monitorDoneId_;
  SubscriptionId terminateId_;
  std::mutex driversLock_;
  std::mutex subscriptionsLock_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> passRunning_{false};
  std::thread pass_;
  LoggerPtr log_;
};
