/*
 * Judges portal answers about a token, drops or revokes refused tokens, and answers the web page.
 * The two check methods write what they parse into the caller's subscription and return that same
 * object, so a caller reads the outcome from the subscription. Revocation runs as a chain of
 * attempts: invalidateToken marks the token in a process-wide set, and revocationAttempt either
 * clears the mark or schedules the next attempt. Dropping a token compares it first with the one
 * stored under the id, so a newer token survives.
 */
#include "autodelivery/AutoDeliveryInitHelper.h"

#include <exception>
#include <mutex>
#include <set>

#include "http/RestLogMask.h"
#include "config/IJsonConfig.h"
#include "messaging/ISessionMessaging.h"
#include "messaging/MessageKeys.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"
#include "portal/IPLRestClient.h"
#include "portal/PLUserSubscription.h"

using MessagingService::SessionMessage;

namespace {

// Shared by the constructor and the static revocationAttempt, which has no log_ to use and looks
// the logger up by this name.
const char kLoggerName[] = "AutoDeliveryInitHelper";

// The token values whose revocation is under way or pending, for the whole process.
class RevocationChains {
 public:
  static RevocationChains& get() {
    static RevocationChains* chains = new RevocationChains;  // never destroyed: retries may run at exit
    return *chains;
  }
  // False when a chain of this token is under way already.
  bool begin(const std::string& token) {
    // insert reports true only for a value that was not in the set. With token "A", the first
    // begin gives true and a second gives false until end("A") has run.
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_.insert(token).second;
  }
  void end(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.erase(token);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> tokens_;
};

// The answers that end a revocation: done, or a token the portal no longer knows.
bool revocationEnded(std::int32_t status) { return status == 200 || status == 401 || status == 403 || status == 404; }

}  // namespace

AutoDeliveryInitHelper::AutoDeliveryInitHelper() : log_(logger::get_logger(kLoggerName)) {}

AutoDeliveryInitHelper::~AutoDeliveryInitHelper() = default;

AutoDeliveryInitHelper::Subscription AutoDeliveryInitHelper::checkUserInfo(const Subscription& subscription,
                                                                            const std::string& body) {
  subscription->parseUserInfo(body);
  // An empty address after parsing is the sign of refusal, and callers test the same thing
  // afterwards. The token is only dropped here; revoking it or publishing an event is left to the
  // caller.
  if (subscription->getEmailAddress().empty()) {
    log_->error("User email is invalid or incomplete. Removing token from config file.");
    dropRefusedToken(*subscription);
  } else if (log_->is_enabled(logger::debug)) {
    log_->debug("token is valid");
  }
  return subscription;
}

AutoDeliveryInitHelper::Subscription AutoDeliveryInitHelper::checkSubscription(const Subscription& subscription,
                                                                                const std::string& body) {
  if (log_->is_enabled(logger::debug)) log_->debug("Received user subscription. Attempting to parse...");
  subscription->parsePortalSubscription(body);
  // The result of validate() only picks the log line here. AutoDeliveryInitLocal calls validate()
  // again on the returned state to decide what happens to the token.
  if (subscription->validate()) {
    if (log_->is_enabled(logger::debug)) log_->debug("User subscription is complete");
  } else {
    log_->error("User subscription is invalid or incomplete. Removing token from config file.");
  }
  return subscription;
}

void AutoDeliveryInitHelper::invalidateToken(const Subscription& subscription) {
  // begin both tests and marks under one lock, so of two simultaneous requests for a token just
  // one goes on to the portal.
  if (!RevocationChains::get().begin(subscription->getToken())) {
    if (log_->is_enabled(logger::debug))
      log_->debug("revocation of the token of auto delivery id ", subscription->getAutoDeliveryId(),
                  " is under way already");
    return;
  }
  revocationAttempt(subscription);
}

// Static, and the scheduled task captures the subscription rather than a helper, so a helper may
// be destroyed while a retry is still pending.
void AutoDeliveryInitHelper::revocationAttempt(const Subscription& subscription) {
  const LoggerPtr log = logger::get_logger(kLoggerName);
  const std::string token = subscription->getToken();
  try {
    const std::shared_ptr<RestResponse> response =
        ServiceContainer::resolve<IPLRestClient>()->invalidateToken(subscription);
    if (revocationEnded(response->getStatusCode())) {
      if (log->is_enabled(logger::debug)) log->debug("token is invalidated successfully");
      RevocationChains::get().end(token);
      return;
    }
    if (log->is_enabled(logger::debug)) log->debug("retrying to invalidate token for failed rest call");
    const std::uint32_t delay = ServiceContainer::resolve<IJsonConfig>()->getRestCallTimeout();
    // The mark stays set while this task waits, which keeps other requests for the token out.
    // Status 500, for example, leads here, while 404 has already ended the chain above.
    const std::string task = ServiceContainer::resolve<TaskScheduler>()->schedule(delay, [subscription] {
      // revocationAttempt has cleared the mark before its exception arrives here, so logging is
      // all that is left to do. No further attempt follows.
      try {
        revocationAttempt(subscription);
      } catch (const std::exception& e) {
        logger::get_logger(kLoggerName)->error("token revocation failed: ", e.what());
      }
    });
    if (task.empty()) RevocationChains::get().end(token);  // refused: the process is stopping
  } catch (...) {
    // Without this the token would stay marked after a failed lookup or call, and later
    // invalidateToken calls for it would return without doing anything.
    RevocationChains::get().end(token);
    throw;
  }
}

void AutoDeliveryInitHelper::removeToken(const std::string& autoDeliveryId) {
  ServiceContainer::resolve<IJsonConfig>()->removeToken(autoDeliveryId);
}

bool AutoDeliveryInitHelper::tokenRenewed(const PLUserSubscription& subscription) const {
  const std::string stored = ServiceContainer::resolve<IJsonConfig>()->getToken(subscription.getAutoDeliveryId());
  // With "A" in the subscription, a stored "B" gives true, while a stored "A" or no stored token
  // gives false.
  return !stored.empty() && stored != subscription.getToken();
}

bool AutoDeliveryInitHelper::dropRefusedToken(const PLUserSubscription& subscription) {
  if (tokenRenewed(subscription)) {
    if (log_->is_enabled(logger::info))
      log_->info("a new token was saved for auto delivery id ", subscription.getAutoDeliveryId(), "; it is kept");
    return false;
  }
  removeToken(subscription.getAutoDeliveryId());
  return true;
}

void AutoDeliveryInitHelper::respondSuccess(const SessionMessage& request) {
  publishResponse(formatter_.createResponseMsg(request, formatter_.formatGenericContent(MessageKeys::STATUS_SUCCESS, "")));
}

void AutoDeliveryInitHelper::respondFailure(const std::string& text, const SessionMessage& request) {
  publishResponse(formatter_.createResponseMsg(request, formatter_.formatGenericContent(MessageKeys::STATUS_FAIL, text)));
}

void AutoDeliveryInitHelper::publishResponse(const SessionMessage& response) {
  // Masking applies to the logged text alone; the page receives the response as it was built.
  if (log_->is_enabled(logger::debug))
    log_->debug("PUBLISH response message for: ", response.context, " ", rest::maskValue(formatter_.messageToJson(response)));
  ServiceContainer::resolve<ISessionMessaging>()->publish(response);
}
