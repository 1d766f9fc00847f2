/*
 * Keeps, per auto delivery id, the subscription and the driver that carries out its transfers, and
 * changes both as user commands arrive. At start a thread stores and validates each configured
 * token; valid, invalid, monitor-done and terminate commands then replace, remove or validate
 * again what is held. A driver replaced while a transfer of its id runs is parked in retired_
 * until the id is idle. subscriptionsLock_ guards the subscriptions, driversLock_ the current and
 * retired drivers, and drivers are shut down with neither lock held. The observer is asked to
 * check its state whenever the answer of logConfigurationState may have changed.
 */
#include "autodelivery/AutoDeliveryAdapter.h"

#include <exception>
#include <utility>

#include "autodelivery/AutoDeliveryDownload.h"
#include "autodelivery/AutoDeliveryGuiAdapter.h"
#include "autodelivery/AutoDeliveryInitBrowser.h"
#include "autodelivery/AutoDeliveryInitHelper.h"
#include "autodelivery/AutoDeliveryInitLocal.h"
#include "autodelivery/AutoDeliveryTransferGenerator.h"
#include "autodelivery/AutoDeliveryUpload.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "messaging/ISessionMessaging.h"
#include "messaging/MessageKeys.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/base/ServiceContainer.h"
#include "portal/PLPortalSubscription.h"
#include "portal/PLUserSubscription.h"

using MessagingService::SessionMessage;

namespace {

const char kFolderSelectContext[] = "autodeliveryfolderselect";

// A subscription that holds only a stored token and its id.
std::shared_ptr<PLUserSubscription> storedSubscription(const std::string& autoDeliveryId, const std::string& token) {
  // Serves as a placeholder in the map until handleSubscriptionValid stores the full subscription
  // under the same id.
  auto subscription = std::make_shared<PLUserSubscription>();
  subscription->setAutoDeliveryId(autoDeliveryId);
  subscription->setToken(token);
  return subscription;
}

// The subscription of a user command's payload; one with only its id and token when the payload
// cannot be read (PLUserSubscription refuses its "transferFrequency").
std::shared_ptr<PLUserSubscription> subscriptionOf(const UserCommandMessage& message) {
  // The fallback lets a refusal or a termination still act on its id and token when the rest of
  // the payload cannot be read.
  try {
    return std::make_shared<PLUserSubscription>(message);
  } catch (const std::exception&) {
    return storedSubscription(message.getValue(PLUserSubscription::AUTO_DELIVERY_ID_KEY),
                              message.getValue(PLUserSubscription::TOKEN_KEY));
  }
}

// Two subscriptions that deliver the same: every member of their payloads equal.
bool sameDelivery(const PLUserSubscription& a, const PLUserSubscription& b) {
  // Both messages are built with the same command type, as only their payload maps are compared.
  return a.toUserCommandMessage(UNDEFINED).getPayloadMap() == b.toUserCommandMessage(UNDEFINED).getPayloadMap();
}

// The condition for callers that drop by id alone, whatever the token.
const auto kEverything = [](const PLUserSubscription&) { return true; };

// Runs every step, and throws the first failure once all have run.
class Steps {
 public:
  template <typename Step> void run(Step step) {
    try {
      step();
    } catch (...) {
      // If the second and fourth of five steps throw, the other three still run and finish()
      // throws the second step's exception; the fourth's is discarded.
      if (!first_) first_ = std::current_exception();
    }
  }
  // Has to be called after the last step: a failure that was stored and not finished goes
  // unnoticed.
  void finish() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace

AutoDeliveryAdapter::AutoDeliveryAdapter()
    : initLocal_(std::make_shared<AutoDeliveryInitLocal>()),
      initBrowser_(std::make_shared<AutoDeliveryInitBrowser>()),
      initHelper_(std::make_shared<AutoDeliveryInitHelper>()),
      observer_([](std::vector<Json::Value>& configured) {
        // The adapter is looked up when the observer asks, so the state it reports is that of the
        // instance registered in the container.
        return ServiceContainer::resolve<AutoDeliveryAdapter>()->logConfigurationState(configured);
      }),
      guiAdapter_(std::make_shared<AutoDeliveryGuiAdapter>()),
      log_(logger::get_logger("AutoDeliveryAdapter")) {}

AutoDeliveryAdapter::~AutoDeliveryAdapter() {
  // Lets the token pass leave its loop at the next token. The wait that follows is needed because
  // destroying a std::thread that is still joinable ends the process.
  shuttingDown_ = true;
  waitForStoredTokenPass();
}

// --- Phases

void AutoDeliveryAdapter::start() {
  // Subscriptions and handlers come before the pass, since commands that answer its validations
  // can arrive while it is still running.
  subscribeContexts();
  registerCommandHandlers();
  startHelpers();
  // Joins the thread of an earlier start: assigning to a std::thread that is still joinable would
  // end the process.
  waitForStoredTokenPass();
  // Set before the thread exists, so that a state query in between is not answered as configured.
  // The thread clears it at its end; if the thread cannot be created, the catch block has to.
  passRunning_ = true;
  try {
    pass_ = std::thread([this] { runStoredTokenPass(); });
  } catch (...) {
    passRunning_ = false;
    throw;
  }
}

void AutoDeliveryAdapter::stop() {
  // Comes first: from here on handleSubscriptionValid adds no driver, handleMonitorDone starts no
  // validation, and the pass ends at its next token.
  shuttingDown_.exchange(true);
  // Commands and the token pass are cut off before removeAllDrivers, because a driver added after
  // it would be left running. Steps makes sure that a failure early on does not skip the shutdown
  // of the drivers.
  Steps steps;
  steps.run([this] { unsubscribeContexts(); });
  steps.run([this] { unregisterCommandHandlers(); });
  steps.run([this] { stopHelpers(); });
  steps.run([this] { waitForStoredTokenPass(); });
  steps.run([this] { removeAllDrivers(); });
  steps.finish();
}

void AutoDeliveryAdapter::subscribeContexts() {
  if (log_->is_enabled(logger::debug)) log_->debug("SUBSCRIBE ", kFolderSelectContext, " in sub channel");
  ServiceContainer::resolve<ISessionMessaging>()->subscribe(
      kFolderSelectContext, [this](const SessionMessage& request) { processAutoDeliveryFolderSelect(request); });
}

void AutoDeliveryAdapter::unsubscribeContexts() {
  if (log_->is_enabled(logger::debug)) log_->debug("unsubscribing all contexts in sub channel ");
  ServiceContainer::resolve<ISessionMessaging>()->unsubscribe(kFolderSelectContext);
}

void AutoDeliveryAdapter::registerCommandHandlers() {
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  // The returned ids are kept because unsubscribing needs them. The handlers capture a plain this,
  // so they must be unregistered before the adapter is destroyed.
  validId_ = notifier->subscribe(SUBSCRIPTION_VALID, [this](UserCommandMessage& m) { handleSubscriptionValid(m); });
  invalidId_ =
      notifier->subscribe(SUBSCRIPTION_INVALID, [this](UserCommandMessage& m) { handleSubscriptionInvalid(m); });
  monitorDoneId_ =
      notifier->subscribe(AUTO_DELIVERY_MONITOR_DONE, [this](UserCommandMessage& m) { handleMonitorDone(m); });
  terminateId_ = notifier->subscribe(AUTO_DELIVERY_TERMINATE, [this](UserCommandMessage& m) { handleTerminate(m); });
}

void AutoDeliveryAdapter::unregisterCommandHandlers() {
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  for (const SubscriptionId* id : {&validId_, &invalidId_, &monitorDoneId_, &terminateId_}) notifier->unsubscribe(*id);
}

void AutoDeliveryAdapter::startHelpers() {
  observer_.subscribe();
  initBrowser_->subscribe();
  guiAdapter_->subscribe();
}

void AutoDeliveryAdapter::stopHelpers() {
  // Each helper is unsubscribed even when the one before it throws; finish() then passes the first
  // failure on to the Steps of stop().
  Steps steps;
  steps.run([this] { observer_.unsubscribe(); });
  steps.run([this] { initBrowser_->unsubscribe(); });
  steps.run([this] { guiAdapter_->unsubscribe(); });
  steps.finish();
}

// --- The stored tokens

void AutoDeliveryAdapter::runStoredTokenPass() {
  // Runs as a thread's function, where an exception that escapes would end the process, so both
  // halves catch and log.
  try {
    checkStoredTokens();
  } catch (const std::exception& e) {
    log_->error("Cannot check the stored auto delivery tokens: ", e.what());
  }
  // Cleared after success and failure alike, and before checkState: while it is set,
  // logConfigurationState answers CONFIGURING, and the waiting queries would get no final state.
  passRunning_ = false;
  try {
    observer_.checkState();
  } catch (const std::exception& e) {
    log_->error("Cannot answer the waiting auto delivery state queries: ", e.what());
  }
}

void AutoDeliveryAdapter::checkStoredTokens() {
  if (log_->is_enabled(logger::debug)) log_->debug("checking for auto delivery tokens");
  // The loop walks a copy, so tokens saved or dropped by commands in the meantime do not disturb
  // it.
  const std::map<std::string, std::string> tokens = ServiceContainer::resolve<IJsonConfig>()->getTokens();
  if (tokens.empty()) {
    if (log_->is_enabled(logger::debug)) log_->debug("no auto delivery tokens were found (AutoDeliveryAdapter)");
    return;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("found ", tokens.size(), " auto delivery tokens");
  for (const auto& entry : tokens) {
    // Tested per token, so a stop waits for at most the one validation that is under way.
    if (shuttingDown_) {
      if (log_->is_enabled(logger::debug)) log_->debug("stopping the check of the stored auto delivery tokens");
      return;
    }
    // Stored first: a refusal handled before validate returns finds it, and erases it. The
    // validation fills an object of its own, so that the state checks never read one being filled.
    storeSubscription(entry.first, storedSubscription(entry.first, entry.second));
    initLocal_->validate(storedSubscription(entry.first, entry.second));
  }
}

// --- User commands

void AutoDeliveryAdapter::handleSubscriptionValid(const UserCommandMessage& message) {
  if (log_->is_enabled(logger::trace)) log_->trace("AutoDeliveryAdapter::handleSubscriptionValid");
  if (shuttingDown_) {
    log_->info("Skip adding Auto Delivery TransferGenerator because app is shutting down");
    return;
  }
  const Subscription subscription = std::make_shared<PLUserSubscription>(message);
  const std::string id = subscription->getAutoDeliveryId();
  // The stored token may have changed while the validation ran. If T1 was sent for validation and
  // T2 has been stored since, the answer for T1 is dropped here.
  if (ServiceContainer::resolve<IJsonConfig>()->getToken(id) != subscription->getToken()) {
    log_->info("Skip adding Auto Delivery TransferGenerator for auto delivery id ", id,
               ": its token is no longer stored");
    return;
  }
  // Replaces the placeholder before checkState, so that the count of valid subscriptions already
  // includes this one.
  storeSubscription(id, subscription);
  observer_.checkState();
  addDriver(subscription);
  // Read back from the map, because addDriver returns nothing and may have kept the driver that
  // was there; start() is then called on that one again.
  const Driver driver = getDriver(id);
  if (!driver) {
    log_->error("No Auto Delivery TransferGenerator for auto delivery id ", id, " (transfer direction \"",
                subscription->getPortalSubscription()->getTransferDirection(), "\")");
    return;
  }
  driver->start();
  notifyConfigured(*subscription);
}

void AutoDeliveryAdapter::handleSubscriptionInvalid(const UserCommandMessage& message) {
  const Subscription refused = subscriptionOf(message);
  const std::string id = message.getValue(PLUserSubscription::AUTO_DELIVERY_ID_KEY);
  // False when the page saved a newer token since: only what carries the refused one goes.
  const bool ended = initHelper_->dropRefusedToken(*refused);
  // If T1 is refused while T2 is already stored, ended is false: a driver that still carries T1
  // goes and one that carries T2 stays. If T1 was the stored token, ended is true and everything
  // of the id goes.
  const Carries carries = [&](const PLUserSubscription& s) { return ended || s.getToken() == refused->getToken(); };
  const bool erased = eraseSubscription(id, carries);
  if (ended || erased) observer_.checkState();
  removeDriversOf(id, carries);
  // Not sent when just an outdated driver was removed, since the id is then still configured with
  // another token.
  if (ended || erased) notifyNotConfigured(*refused);
}

void AutoDeliveryAdapter::handleMonitorDone(const UserCommandMessage& message) {
  if (shuttingDown_) {
    log_->info("Skip validating Auto Delivery subscription because app is shutting down");
    return;
  }
  const std::string id = message.getValue(PLUserSubscription::AUTO_DELIVERY_ID_KEY);
  // An id with no subscription and no driver, current or retired, has been given up, and a late
  // command must not start its validation again.
  if (!holds(id)) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Skip validating Auto Delivery subscription ", id, ": it is no longer delivered");
    return;
  }
  // Retired drivers wait for a moment when no transfer of their id runs, and this command may mark
  // it. It is done before the validation, whose answer may bring in a new driver.
  releaseIdleRetired(id);
  initLocal_->validateMonitorSubscription(message);
}

void AutoDeliveryAdapter::handleTerminate(const UserCommandMessage& message) {
  const std::string id = message.getValue(PLUserSubscription::AUTO_DELIVERY_ID_KEY);
  // The held subscription is preferred; the payload is used when the id has none.
  Subscription subscription = getSubscription(id);
  if (!subscription) subscription = subscriptionOf(message);
  // Read before stopDriver, whose shutdown could end the transfer and change the answer.
  const bool running = transferRuns(id);
  stopDriver(id);
  if (!running) {
    // Nothing of the id runs: no "monitor done" will come to revoke the token, so it is done here.
    removeDriver(id);
    // A token that the configuration still stores under the id is left alone; this revokes one
    // that is held here but no longer stored.
    if (!subscription->getToken().empty() && ServiceContainer::resolve<IJsonConfig>()->getToken(id).empty())
      initHelper_->invalidateToken(subscription);
  }
  notifyNotConfigured(*subscription);
  // The driver of a running transfer stays in the map although the subscription goes, so holds()
  // still finds the id and the later "monitor done" is let through to the validation.
  eraseSubscription(id, kEverything);
  observer_.checkState();
}

// --- Subscriptions

void AutoDeliveryAdapter::storeSubscription(const std::string& autoDeliveryId, const Subscription& subscription) {
  std::lock_guard<std::mutex> lock(subscriptionsLock_);
  subscriptions_[autoDeliveryId] = subscription;
}

// Hands out a share of the object, so the caller can go on using it after the entry has been
// replaced or erased.
AutoDeliveryAdapter::Subscription AutoDeliveryAdapter::getSubscription(const std::string& autoDeliveryId) {
  std::lock_guard<std::mutex> lock(subscriptionsLock_);
  const auto found = subscriptions_.find(autoDeliveryId);
  return found == subscriptions_.end() ? nullptr : found->second;
}

// The condition is tested under the same lock as the removal, so a subscription stored in between
// cannot be erased by mistake. It must not call a method that takes subscriptionsLock_.
bool AutoDeliveryAdapter::eraseSubscription(const std::string& autoDeliveryId, const Carries& carries) {
  std::lock_guard<std::mutex> lock(subscriptionsLock_);
  const auto found = subscriptions_.find(autoDeliveryId);
  if (found == subscriptions_.end() || !carries(*found->second)) return false;
  subscriptions_.erase(found);
  return true;
}

int AutoDeliveryAdapter::logConfigurationState(std::vector<Json::Value>& configured) {
  if (!ServiceContainer::resolve<IJsonConfig>()->hasTokens()) {
    if (log_->is_enabled(logger::debug)) log_->debug("Auto delivery is NOT_CONFIGURED");
    return NOT_CONFIGURED;
  }
  std::lock_guard<std::mutex> lock(subscriptionsLock_);
  std::size_t valid = 0;
  for (const auto& entry : subscriptions_) valid += entry.second->validate();
  const std::size_t total = subscriptions_.size();
  // The pass stores tokens one by one, so after the first of three the map may hold one valid
  // subscription of one. passRunning_ keeps that from being reported as CONFIGURED. Once the pass
  // is over, two valid of three still gives CONFIGURING and three of three gives CONFIGURED.
  const bool settled = valid == total && !passRunning_;
  if (log_->is_enabled(logger::debug))
    log_->debug("Auto delivery is ", settled ? "CONFIGURED (" : "CONFIGURING (", valid, " of ", total,
                " user subscriptions configured)");
  if (!settled) return CONFIGURING;
  // Filled in for CONFIGURED alone; with the other two results the caller's list is left as it
  // was.
  configured = listConfiguredLocked();
  return CONFIGURED;
}

// The caller must already hold subscriptionsLock_; it is not taken here because the mutex is not
// recursive.
std::vector<Json::Value> AutoDeliveryAdapter::listConfiguredLocked() const {
  std::vector<Json::Value> configured;
  for (const auto& entry : subscriptions_) {
    if (!entry.second->validate()) continue;
    Json::Value item(Json::objectValue);
    item[PLUserSubscription::AUTO_DELIVERY_ID_KEY] = entry.first;
    item[PLUserSubscription::EMAIL_ADDRESS_KEY] = entry.second->getEmailAddress();
    configured.push_back(std::move(item));
  }
  return configured;
}

// --- Drivers

AutoDeliveryAdapter::Driver AutoDeliveryAdapter::makeDriver(const Subscription& subscription) {
  const std::string direction = subscription->getPortalSubscription()->getTransferDirection();
  if (direction == PLPortalSubscription::DOWNLOAD) return std::make_shared<AutoDeliveryDownload>(subscription);
  if (direction == PLPortalSubscription::UPLOAD) return std::make_shared<AutoDeliveryUpload>(subscription);
  // An unknown direction gives no driver instead of an exception, and addDriver then leaves the
  // map as it is.
  return nullptr;
}

// The answer is per id and cannot tell a replaced driver's transfer from the current one's. That
// is why retired drivers are kept until the whole id is idle.
bool AutoDeliveryAdapter::transferRuns(const std::string& autoDeliveryId) {
  return ServiceContainer::resolve<ITransferEventDelegator>()->findAutoDeliveryHandler(autoDeliveryId);
}

void AutoDeliveryAdapter::addDriver(const Subscription& subscription) {
  const std::string id = subscription->getAutoDeliveryId();
  const Driver current = getDriver(id);
  // A repeated validation with an unchanged payload keeps the active driver and does not interrupt
  // it. One differing payload member, or a driver that is no longer active, leads to a new driver.
  if (current && current->isActive() && sameDelivery(*current->getSubscription(), *subscription)) return;
  const Driver driver = makeDriver(subscription);
  if (!driver) return;
  if (log_->is_enabled(logger::debug)) log_->debug("Adding ", driver->getName(), " to map, id: ", driver->getId());
  Driver replaced;
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    // operator[] creates an empty slot for a new id, so replaced stays null and there is nothing
    // to retire.
    Driver& slot = drivers_[id];
    replaced = std::move(slot);
    slot = driver;
  }
  // Called after the lock is released, since retire may take driversLock_ itself and calls into
  // the old driver.
  if (replaced) retire(replaced, id);
  reportDriverEnabled(driver);
}

AutoDeliveryAdapter::Driver AutoDeliveryAdapter::getDriver(const std::string& autoDeliveryId) {
  std::lock_guard<std::mutex> lock(driversLock_);
  const auto found = drivers_.find(autoDeliveryId);
  return found == drivers_.end() ? nullptr : found->second;
}

void AutoDeliveryAdapter::stopDriver(const std::string& autoDeliveryId) {
  const Driver driver = getDriver(autoDeliveryId);
  if (!driver) return;
  if (log_->is_enabled(logger::debug)) log_->debug("Stopping transferGenerator::id = ", driver->getId());
  // The driver is not taken out of the map here, so holds() and getDriver still find it while it
  // winds down.
  driver->shutdownLater();
}

void AutoDeliveryAdapter::removeDriver(const std::string& autoDeliveryId) {
  removeDriversOf(autoDeliveryId, kEverything);
}

bool AutoDeliveryAdapter::removeDriversOf(const std::string& autoDeliveryId, const Carries& carries) {
  std::vector<Driver> removed;
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    const auto found = drivers_.find(autoDeliveryId);
    if (found != drivers_.end() && carries(*found->second->getSubscription())) {
      removed.push_back(found->second);
      drivers_.erase(found);
    }
    // An id can have several retired drivers, one per replacement during a long transfer, so the
    // walk does not stop at the first match.
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->first == autoDeliveryId && carries(*it->second->getSubscription())) {
        removed.push_back(it->second);
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Shut down after the lock is released, so that a shutdown which comes back into the adapter
  // does not block on driversLock_. The vector keeps the drivers alive until then.
  for (const Driver& driver : removed) driver->shutdownImmediately();
  return !removed.empty();
}

void AutoDeliveryAdapter::removeAllDrivers() {
  std::vector<Driver> removed;
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    // Moving leaves null pointers behind in both containers, so they are cleared before the lock
    // is released and no other thread can pick one up.
    for (auto& entry : drivers_) removed.push_back(std::move(entry.second));
    for (auto& entry : retired_) removed.push_back(std::move(entry.second));
    drivers_.clear();
    retired_.clear();
  }
  for (const Driver& driver : removed) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Removing ", driver->getName(), " from map, id: ", driver->getId());
    driver->shutdownImmediately();
  }
}

void AutoDeliveryAdapter::retire(const Driver& driver, const std::string& autoDeliveryId) {
  if (log_->is_enabled(logger::debug))
    log_->debug("Replacing ", driver->getName(), " of auto delivery id ", autoDeliveryId, ", id: ", driver->getId());
  if (driver->isActive()) driver->shutdownLater();
  // With no transfer of the id the old driver can go at once. Otherwise it is kept alive in
  // retired_ while its successor is already in the map, and releaseIdleRetired ends it later.
  if (!transferRuns(autoDeliveryId)) {
    driver->shutdownImmediately();
    return;
  }
  std::lock_guard<std::mutex> lock(driversLock_);
  retired_.emplace_back(autoDeliveryId, driver);
}

void AutoDeliveryAdapter::releaseIdleRetired(const std::string& autoDeliveryId) {
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    // A first look under the lock, so that the transfer delegator is not asked when the id has no
    // retired driver.
    bool any = false;
    for (const auto& entry : retired_) any = any || entry.first == autoDeliveryId;
    if (!any) return;
  }
  // Asked without driversLock_. The list may change meanwhile, so the loop below searches it
  // afresh instead of using anything found by the first look.
  if (transferRuns(autoDeliveryId)) return;
  std::vector<Driver> idle;
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->first == autoDeliveryId) {
        idle.push_back(std::move(it->second));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Driver& driver : idle) driver->shutdownImmediately();
}

void AutoDeliveryAdapter::waitForStoredTokenPass() {
  // After a join the thread is no longer joinable, so a second call, such as the destructor's
  // after stop(), does nothing. The pass itself must not call this, as a thread cannot join
  // itself.
  if (pass_.joinable()) pass_.join();
}

std::size_t AutoDeliveryAdapter::retiredDriverCount() {
  std::lock_guard<std::mutex> lock(driversLock_);
  return retired_.size();
}

// getSubscription has released its lock before driversLock_ is taken. Holding the two one after
// the other and not together means that no locking order between them has to be kept.
bool AutoDeliveryAdapter::holds(const std::string& autoDeliveryId) {
  if (getSubscription(autoDeliveryId)) return true;
  std::lock_guard<std::mutex> lock(driversLock_);
  if (drivers_.count(autoDeliveryId) != 0) return true;
  for (const auto& entry : retired_)
    if (entry.first == autoDeliveryId) return true;
  return false;
}

void AutoDeliveryAdapter::reportDriverEnabled(const Driver& driver) {
  driver->reportAnalyticsEvent("auto-delivery-enabled");
}

// --- Messages

void AutoDeliveryAdapter::notifyConfigured(const PLUserSubscription& subscription) {
  if (log_->is_enabled(logger::trace)) log_->trace("notify Auto Delivery CONFIGURED");
  publish(subscription.toUserCommandMessage(AUTO_DELIVERY_CONFIGURED));
}

void AutoDeliveryAdapter::notifyNotConfigured(const PLUserSubscription& subscription) {
  if (log_->is_enabled(logger::trace))
    log_->trace("notify Auto Delivery NOT_CONFIGURED for auto delivery id: ", subscription.getAutoDeliveryId());
  publish(subscription.toUserCommandMessage(AUTO_DELIVERY_NOT_CONFIGURED));
}

void AutoDeliveryAdapter::processAutoDeliveryFolderSelect(const SessionMessage& request) {
  if (log_->is_enabled(logger::debug)) log_->debug(" in processAutoDeliveryFolderSelect");
  // The page's request is passed on whole: its JSON text becomes the payload of a user command
  // that the notifier delivers.
  UserCommandMessage command(AUTO_DELIVERY_FOLDER_SELECT);
  // Byte for byte: a text that is not UTF-8 reaches the user interface as the page sent it.
  command.setPayload(JsonValueHelper::styledTextKeepingBytes(formatter_.messageToJson(request)));
  if (log_->is_enabled(logger::debug)) log_->debug("publish event: ", command.getUserCmdTypeAsString());
  publish(command);
}

void AutoDeliveryAdapter::publish(const UserCommandMessage& message) {
  ServiceContainer::resolve<IEventNotifier>()->publish(message);
}
