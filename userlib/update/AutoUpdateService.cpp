/*
 * Commands from the notifier become tasks on one worker, where the update checker runs; its
 * downloaded callback leads to checkExpiryAndPrompt, and the user's answer returns through the
 * answer gate to installNow or installLater. The atomic state_ ties these threads together:
 * compare-and-exchange lets one of several racing threads open an offer or apply an update.
 * initialize must run before an update can be applied, and start creates the worker and the gate
 * before it subscribes.
 */
#include "userlib/update/AutoUpdateService.h"

#include <chrono>
#include <stdexcept>

#include "common/AutoLaunchRegistration.h"
#include "common/DateTime.h"
#include "common/VersionChecker.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "config/IJsonConfig.h"
#include "http/IGAReporter.h"
#include "modules/base/ServiceContainer.h"
#include "userlib/messages/AppGuiAdapter.h"
#include "userlib/update/SSLUtils.h"
#include "userlib/update/UpdateFileDownloader.h"
#include "userlib_key_tables.h"

using userlib::AppGuiKeys;

namespace {

constexpr const char* kInstallCategory = "TessarinAppInstall";

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the default as a callable, so it is built only when the given value is empty. Works for
// shared pointers and std::function alike, since both test as false when empty.
template <typename T, typename Default> T orDefault(T value, Default makeDefault) {
  return value ? std::move(value) : makeDefault();
}

}  // namespace

AutoUpdateService::AutoUpdateService() : AutoUpdateService(Options()) {}

// Members are initialised in the order the class declares them, not in the order written here.
// guiAdapter_ is built from makeReporter_, so makeReporter_ must stay declared before it.
AutoUpdateService::AutoUpdateService(Options options)
    : updateChecker_(orDefault(std::move(options.updateChecker), [] { return std::make_shared<UpdateFileDownloader>(); })),
      makeAutoLaunchRegistration_(orDefault(std::move(options.autoLaunchRegistration), [] {
        return std::function<std::shared_ptr<AutoLaunchRegistration>()>(createAutoLaunchRegistration);
      })),
      sslUtils_(orDefault(std::move(options.sslUtils), [] { return std::make_shared<SSLUtils>(); })),
      browserCertificate_(orDefault(std::move(options.browserCertificate), noCertificateSource)),
      now_(orDefault(std::move(options.now), [] { return std::function<std::int64_t()>(systemNow); })),
      makeReporter_(orDefault(std::move(options.reporters), gaReporterFactory)),
      log_(logger::get_logger("AutoUpdateService")),
      guiAdapter_(std::make_shared<AppGuiAdapter>(makeReporter_)) {}

// Both helpers return at once after a stop, because the gate and the worker were already swapped
// out.
AutoUpdateService::~AutoUpdateService() {
  closeAnswerGate();
  endWorker();
  updateChecker_->clearDownloadedCallback();
  updateChecker_->clearDownloadFailedCallback();
}

void AutoUpdateService::initialize() {
  if (log_->is_enabled(logger::trace)) log_->trace("initializing");
  // Without this step applyUpdate finds no registration, throws its logic_error and reports a
  // failed launch.
  autoLaunchRegistration_ = makeAutoLaunchRegistration_();
}

void AutoUpdateService::start() {
  {
    // Both must exist before the first subscription: submit drops tasks while there is no worker,
    // and checkExpiryAndPrompt withdraws its offer without a gate. Each start makes a new gate,
    // since callbacks of earlier offers still hold the old, closed one.
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (!worker_) worker_ = std::make_unique<Worker>(1);
    answerGate_ = std::make_shared<AnswerGate>();
    answerGate_->service = this;
  }
  IEventNotifier& events = notifier();
  addedSubscription_ = events.subscribe(ACTIVE_TRANSFER_ADDED, [this](UserCommandMessage&) { onTransferAdded(); });
  removedSubscription_ =
      events.subscribe(ACTIVE_TRANSFER_REMOVED, [this](UserCommandMessage&) { onTransferRemoved(); });
  upgradeSubscription_ =
      events.subscribe(REQUEST_APP_UPGRADE, [this](UserCommandMessage& request) { onUpdateRequest(request); });
  checkSubscription_ =
      events.subscribe(CHECK_FOR_UPDATE, [this](UserCommandMessage& request) { onUpdateRequest(request); });
  updateChecker_->setDownloadedCallback([this](const UpdateInfo& info) { checkExpiryAndPrompt(info); });
  updateChecker_->setDownloadFailedCallback([this](const std::string& text) { sendError(text); });
  guiAdapter_->subscribeAll();
}

void AutoUpdateService::stop() {
  // The notifier is looked up here only while a subscription is held, so a repeated stop does not
  // ask for it at this point.
  if (addedSubscription_ || removedSubscription_ || upgradeSubscription_ || checkSubscription_) {
    IEventNotifier& events = notifier();
    for (std::optional<SubscriptionId>* subscription :
         {&addedSubscription_, &removedSubscription_, &upgradeSubscription_, &checkSubscription_}) {
      if (!*subscription) continue;
      events.unsubscribe(**subscription);
      subscription->reset();
    }
  }
  // Comes after the unsubscribing, so commands no longer feed the worker while it ends. A check
  // that finishes during endWorker can still report a download; checkExpiryAndPrompt then finds no
  // gate and returns the state to idle.
  closeAnswerGate();
  endWorker();
  updateChecker_->clearDownloadedCallback();
  updateChecker_->clearDownloadFailedCallback();
  guiAdapter_->unsubscribeAll();
}

void AutoUpdateService::onTransferAdded() { ++activeTransfers_; }

void AutoUpdateService::onTransferRemoved() {
  std::uint16_t count = activeTransfers_.load();
  do {
    if (count == 0) {
      if (log_->is_enabled(logger::debug)) log_->debug("A transfer ended while none was counted; the count stays 0");
      return;
    }
  } while (!activeTransfers_.compare_exchange_weak(count, static_cast<std::uint16_t>(count - 1)));
  if (count != 1) return;
  switch (state_.load()) {
    case idle:
      // The exception ends as a log line inside the task, since nobody waits for the result of an
      // automatic check.
      submit([this] {
        try {
          checkForUpdateIfRequired();
        } catch (const std::exception& e) {
          if (log_->is_enabled(logger::error)) log_->error("Update check failed: ", e.what());
        }
      });
      break;
    case accepted:
      if (activeTransfers_.load() != 0) {
        showInstallAlert();
      } else {
        applyAccepted();
      }
      break;
    default:
      break;
  }
}

void AutoUpdateService::onUpdateRequest(const UserCommandMessage& request) {
  if (state_.load() != idle) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Ignoring \"", request.getUserCmdTypeAsString(), "\": an update is offered or being installed");
    return;
  }
  // The request is captured by value because the task runs later and needs its id for the answer.
  submit([this, request] { runRequestedCheck(request); });
}

void AutoUpdateService::runRequestedCheck(UserCommandMessage request) {
  // An offer may have opened while the request waited for the worker.
  if (state_.load() != idle) return;
  const bool fromMenu = request.getUserCommandType() == CHECK_FOR_UPDATE;
  // Stands until the check returns, so a throw from the analytics event or from the check itself
  // is answered as "fail".
  std::string status = "fail";
  try {
    if (fromMenu) reportEvent("update-check-menu-click", "");
    status = updateChecker_->checkForUpdate(fromMenu ? kMenuCheck : kExternalCheck);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Update check failed: ", e.what());
  }
  // The web page's request gets no answer; its outcome shows only in what the checker's callbacks
  // publish.
  if (!fromMenu) return;
  request.setValue(AppGuiKeys::CHECK_FOR_UPDATE_STATUS_KEY, status);
  request.setValue(AppGuiKeys::UPDATE_RELEASE_NOTES_URL_KEY, updateChecker_->getReleaseNotes());
  notifier().sendResponse(request);
}

void AutoUpdateService::checkForUpdateIfRequired() {
  if (isUpdateCheckRequired()) updateChecker_->checkForUpdate(kAutomaticCheck);
}

bool AutoUpdateService::isUpdateCheckRequired() {
  try {
    const std::string last = updateChecker_->getConfig().getUpdateChecked();
    if (last.empty()) return true;
    const TessarinApp::DateTime dates;
    // The current time is formatted and parsed back, so both dates go through the same parseDate
    // before they are subtracted. A difference of 43200 is due, 43199 is not, and neither is a
    // negative one.
    const std::string now = dates.format(now_(), TessarinApp::DateTime::dateTimeFormat);
    if (log_->is_enabled(logger::debug))
      log_->debug("Checking for update. Last check date: ", last, ", current date: ", now);
    const auto passed = static_cast<std::int32_t>(dates.parseDate(now) - dates.parseDate(last));
    const bool required = passed >= kCheckIntervalSeconds;
    if (log_->is_enabled(logger::trace))
      log_->trace("Time passed is: ", passed, ", update check is ", required ? "" : "not ", "required.");
    return required;
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::warning))
      log_->warning("Failed to calculate updateRequired check based on date; forcing update anyway: ", e.what());
    return true;
  }
}

void AutoUpdateService::checkExpiryAndPrompt(const UpdateInfo& info) {
  std::int32_t expected = idle;
  // The thread that moves idle to prompting owns the offer, so leaving without sending it must set
  // the state back, as the path without a gate does.
  if (!state_.compare_exchange_strong(expected, prompting)) {
    if (log_->is_enabled(logger::debug)) log_->debug("An update is offered or being installed already; no new offer");
    return;
  }
  UserCommandMessage offer(SHOW_INSTALL_PROMPT);
  offer.setPayload(info.releaseNotes);
  // The minimum version outranks the certificate, which is read only when the version is high
  // enough. With expiryDays 30, a certificate with 30 days left adds the warning and one with 31
  // does not. When neither applies the reason stays empty, and InstallDialogMsgHandler uses its
  // standard text.
  if (VersionChecker::isNewer(info.minimumVersion, updateChecker_->getCurrentVersion())) {
    offer.setValue(UserCommandKeys::MIN_VERSION_REASON_KEY, info.minimumVersionReason);
    offer.setBoolValue(UserCommandKeys::WARN_ICON_KEY, true);
  } else if (daysUntilCertificateExpiry() <= info.expiryDays) {
    offer.setValue(UserCommandKeys::MIN_VERSION_REASON_KEY, info.expiryMessage);
    offer.setBoolValue(UserCommandKeys::WARN_ICON_KEY, true);
  }
  std::shared_ptr<AnswerGate> gate;
  {
    // Copied under the lock and used outside it, so workerMutex_ is not held while the offer is
    // sent.
    std::lock_guard<std::mutex> lock(workerMutex_);
    gate = answerGate_;
  }
  if (!gate) {
    state_ = idle;  // stopped: nobody could answer
    return;
  }
  // The callback captures the gate and not the service, which may be gone when the answer comes.
  // The gate's mutex stays locked during the whole handling, including applyUpdate, so stop waits
  // for that; code run by the answer must not call stop itself.
  notifier().sendRequest(offer, [gate](UserCommandMessage& answer) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (gate->service) gate->service->onInstallPromptAnswer(answer);
  });
}

long AutoUpdateService::daysUntilCertificateExpiry() {
  try {
    return sslUtils_->getDaysUntilExpiry(browserCertificate_());
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Failed to determine application expiry: ", e.what());
    // Large enough that an unreadable certificate adds no expiry warning unless the update
    // information asks for 399 days or more.
    return kUnknownExpiryDays;
  }
}

void AutoUpdateService::onInstallPromptAnswer(const UserCommandMessage& answer) {
  const std::string choice = answer.getValue(UserCommandKeys::SHOW_INSTALL_PROMPT_RESULT_KEY);
  if (choice == UserCommandKeys::DIALOG_YES_VALUE) {
    installNow();
  } else if (choice == UserCommandKeys::DIALOG_CANCEL_VALUE) {
    installLater();
  } else {
    if (log_->is_enabled(logger::warning))
      log_->warning("The answer to the install prompt names no choice; the update is offered again at the next check");
    state_ = idle;
  }
}

void AutoUpdateService::installNow() {
  // Must be set before the count is read. In the other order the last transfer could end in
  // between, find the state still prompting and do nothing, and the accepted update would then
  // wait for a transfer that has already ended.
  state_ = accepted;
  reportEvent("install-update-now-click", "proceeding");
  if (activeTransfers_.load() != 0) {
    showInstallAlert();
  } else {
    applyAccepted();
  }
}

void AutoUpdateService::installLater() {
  reportEvent("install-update-later-click", "");
  state_ = idle;
}

void AutoUpdateService::applyAccepted() {
  // The last transfer's end and the user's yes may both find the count at 0: one of them applies.
  std::int32_t expected = accepted;
  if (state_.compare_exchange_strong(expected, applying)) applyUpdate();
}

void AutoUpdateService::applyUpdate() {
  if (log_->is_enabled(logger::debug)) log_->debug("ready to apply update");
  try {
    // Tested before the auto-launch task is touched, so a refusal has nothing to undo. A throw
    // from this test, from the registration or from the launcher ends in the same catch and gives
    // the user the same error.
    if (isAppRunning()) {
      if (log_->is_enabled(logger::error)) log_->error(kAppRunningError);
      sendError(kAppRunningError);
    } else {
      if (!autoLaunchRegistration_) throw std::logic_error("the update service was not initialized");
      if (autoLaunchRegistration_->exists()) {
        if (log_->is_enabled(logger::info)) log_->info("Disabling Tessarin App auto-launch mechanism while the App is updated");
        // Has to precede the launch, so that the task is already off when the installer starts.
        autoLaunchRegistration_->disable();
      }
      launchInstaller();
    }
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error(kLaunchFailedError, " Error: ", e.what());
    sendError(kLaunchFailedError);
    // The pointer may be null here, because the exception for a missing initialize also arrives in
    // this catch.
    if (autoLaunchRegistration_ && autoLaunchRegistration_->exists()) {
      if (log_->is_enabled(logger::info)) log_->info("Re-enabling Tessarin App auto-launch mechanism");
      autoLaunchRegistration_->enableExisting();
    }
  }
  // A refusal, a hand-over and a handled failure all arrive here, which lets a later check offer
  // the update again.
  state_ = idle;
}

void AutoUpdateService::showInstallAlert() { notifier().publish(UserCommandMessage(SHOW_INSTALL_ALERT)); }

// Published rather than sent as a response, because applyUpdate and the download-failed callback
// have no request at hand to answer.
void AutoUpdateService::sendError(const std::string& text) {
  UserCommandMessage error(UPDATE_APP_ERROR);
  error.setValue(AppGuiKeys::DIALOG_TEXT_KEY, text);
  notifier().publish(error);
}

// Called from the worker for a menu check and from the answering thread for the user's choice, so
// creation is locked. The event goes out through a local copy after the lock is released, and a
// slow send does not hold up the other thread.
void AutoUpdateService::reportEvent(const std::string& action, const std::string& label) {
  std::shared_ptr<IGAReporter> reporter;
  {
    std::lock_guard<std::mutex> lock(reporterMutex_);
    if (!analyticsReporter_) analyticsReporter_ = makeReporter_(updateChecker_->getConfig().getAnalyticsUrl());
    reporter = analyticsReporter_;
  }
  reporter->reportEvent(kInstallCategory, action, label, -1);
}

void AutoUpdateService::submit(std::function<void()> task) {
  // Holding the lock over the test and the call keeps endWorker from taking the worker away in
  // between.
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (worker_) worker_->submit(std::move(task));
}

// Joins outside the lock: the check being waited for may reach checkExpiryAndPrompt, which takes
// workerMutex_, and joining with it held would deadlock. For the same reason of waiting, this must
// not be called from a task on the worker.
void AutoUpdateService::endWorker() {
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    worker.swap(worker_);
  }
  if (!worker) return;
  worker->clear();  // checks not begun are dropped; the running one ends first
  worker->stop();
  worker->join();
}

// Takes the two mutexes one after the other, so waiting for an answer does not block submit. A
// callback either finishes before the pointer is cleared or finds it null; its own share of the
// gate keeps the mutex alive.
void AutoUpdateService::closeAnswerGate() {
  std::shared_ptr<AnswerGate> gate;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    gate.swap(answerGate_);
  }
  if (!gate) return;
  std::lock_guard<std::mutex> lock(gate->mutex);  // waits for an answer being handled
  gate->service = nullptr;
}

// Looked up at each use, so the service keeps no pointer to the notifier between calls.
IEventNotifier& AutoUpdateService::notifier() { return *ServiceContainer::resolve<IEventNotifier>(); }
