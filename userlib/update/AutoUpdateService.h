#pragma once
// AutoUpdateService: the user process's module that decides when to look for a new version of the
// desktop application, offers a downloaded update to the user and hands the installation over to the
// launcher. It has no timer: it checks when the last running transfer has ended and the last
// successful check is at least 12 hours old (the automatic check), when the user asks ("Check for
// update", 21) and when the web page asks ("Request app upgrade", 19). Everything reaches it as user
// commands on the registered IEventNotifier, and it answers the same way; its AppGuiAdapter turns its
// requests into the user interface's dialogs. AutoUpdateServiceWin adds the two operations on the
// system's processes (is the launcher running, start it).
//
// State, each change one atomic operation:
//   idle (0)      nothing offered;
//   prompting (1) the install offer ("Show install prompt", 8) went out and no answer came yet;
//   accepted (2)  the user said yes and running transfers are awaited;
//   applying (3)  the update is being handed over (applyUpdate); back to idle when it ends.
// Running transfers are counted by "Active transfer added" (15) and "Active transfer removed" (16);
// the count stops at 0, so a stray 16 never wraps it round (which would switch the automatic check
// and a waiting install off for good). The 16 that brings it to 0 runs the automatic check when idle,
// or hands an accepted update over (the alert again when a transfer came meanwhile).
//
// Checks run on a worker thread of the service, one after another, never on the notifier's thread:
// a slow update server holds up no other command. A request 19 or 21 that comes while the service is
// not idle is ignored, and a 21 then gets no answer; otherwise the 21 is answered from the worker
// with a copy of it carrying "checkforupdatestatus" ("fail", "latest" or "updateavailable") and
// "releaseNotesUrl". A check that throws is logged and answers "fail".
//
// The offer (checkExpiryAndPrompt, the update checker's downloaded callback) moves the state from
// idle to prompting only, so there is one offer at a time, and none while an accepted update waits or
// is applied. Its payload text is the release-notes address; "minimum_version_reason" and
// "display_warning_icon" "true" are added with the minimum-version reason when the running version is
// below the minimum, else with the expiry message when the browser server's certificate has at most
// the update information's "expiry-days" left (399 days assumed when it cannot be read). The answer's
// "installdialogresult": "yes" installs now, "cancel" later; any other answer, or none, counts as
// later without the analytics event, with a warning, so the service never sticks in prompting. The
// installer stays in "Updates" and is offered again at the next check that finds the update.
//
// applyUpdate refuses while the launcher runs ("Update App error", 25, with kAppRunningError; the
// auto-launch task and the URL scheme stay). Otherwise it switches the auto-launch task off and runs
// launchInstaller; a failure there gives kLaunchFailedError and switches the task on again.
//
// Threads: command handlers on the notifier's thread, checks on the worker, the answer to the offer
// on the thread that sends it (installNow and applyUpdate run there), the offer and the download
// errors also on the HTTP client module's worker inside the checker's callback lock. stop removes the
// subscriptions, ends the worker after the check it runs, drops answers to earlier offers and clears
// the checker's callbacks; the module must be stopped before it is destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/TaskPool.h"
#include "logging/Logger.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"
#include "userlib/update/AnalyticsReporterFactory.h"
#include "userlib/update/BrowserCertificateSource.h"
#include "userlib/update/UpdateInfo.h"

class AppGuiAdapter;
class AutoLaunchRegistration;
class IGAReporter;
class SSLUtils;
class UpdateFileDownloader;

class AutoUpdateService : public IProcessModule {
 public:
  enum State : std::int32_t { idle = 0, prompting = 1, accepted = 2, applying = 3 };

  static constexpr const char* kAppRunningError =
      "Could not apply updates because Tessarin App is running. Please try again later.";
  static constexpr const char* kLaunchFailedError =
      "Could not apply updates because Tessarin App failed to launch. Please try again later.";
  // The automatic check is due this many seconds after the last successful one.
  static constexpr std::int32_t kCheckIntervalSeconds = 43200;
  // The days assumed left when the browser server's certificate cannot be read.
  static constexpr long kUnknownExpiryDays = 399;
  // The event codes of the checks: automatic, the user's, the web page's.
  static constexpr std::int32_t kAutomaticCheck = 9, kMenuCheck = 10, kExternalCheck = 11;

  // What the service works with; each left empty gets the programs' own.
  struct Options {
    std::shared_ptr<UpdateFileDownloader> updateChecker;  // a new UpdateFileDownloader
    AnalyticsReporterFactory reporters;                   // gaReporterFactory(), also the GUI adapter's
    // Made in initialize: createAutoLaunchRegistration() (the registered application folder's task).
    std::function<std::shared_ptr<AutoLaunchRegistration>()> autoLaunchRegistration;
    BrowserCertificateSource browserCertificate;  // noCertificateSource()
    std::shared_ptr<SSLUtils> sslUtils;           // a new SSLUtils
    std::function<std::int64_t()> now;            // seconds since 1970 of the system clock
  };

  AutoUpdateService();
  explicit AutoUpdateService(Options options);
  ~AutoUpdateService() override;
  AutoUpdateService(const AutoUpdateService&) = delete;
  AutoUpdateService& operator=(const AutoUpdateService&) = delete;

  std::string getModuleName() override { return "AutoUpdateService"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override {}

  // Runs the automatic check (event code 9) when it is due (isUpdateCheckRequired).
  virtual void checkForUpdateIfRequired();
  // Hands the update over to the launcher, as above; the state is idle afterwards.
  virtual void applyUpdate();
  // Whether the launcher program runs.
  virtual bool isAppRunning() = 0;
  // Removes the URL-scheme registration and starts the launcher without arguments; throws on failure.
  virtual void launchInstaller() = 0;
  // Publishes "Show install alert" (7) without payload.
  virtual void showInstallAlert();
  // Sends the install offer of `info`, as above, when the service is idle.
  virtual void checkExpiryAndPrompt(const UpdateInfo& info);
  virtual void installNow();
  virtual void installLater();

  // True when "update-checked" is empty, at least kCheckIntervalSeconds old, or unreadable (a warning
  // line; the check is forced). A time in the future is never due.
  bool isUpdateCheckRequired();

  State state() const { return static_cast<State>(state_.load()); }
  std::uint16_t activeTransfers() const { return activeTransfers_.load(); }
  UpdateFileDownloader& updateChecker() const { return *updateChecker_; }

 protected:
  const LoggerPtr& log() const { return log_; }

 private:
  using Worker = ts::ptl::task_pool<std::function<void()>>;
  // Answers to offers reach the service through it; stop and the destructor close it.
  struct AnswerGate {
    std::mutex mutex;
    AutoUpdateService* service = nullptr;
  };

  void onTransferAdded();
  void onTransferRemoved();
  void onUpdateRequest(const UserCommandMessage& request);
  void runRequestedCheck(UserCommandMessage request);
  void onInstallPromptAnswer(const UserCommandMessage& answer);
  // Runs applyUpdate when the state moves from accepted to applying here.
  void applyAccepted();
  // The days left of the browser server's certificate; kUnknownExpiryDays, with an error line, when
  // they cannot be found.
  long daysUntilCertificateExpiry();
  void sendError(const std::string& text);
  void reportEvent(const std::string& action, const std::string& label);
  // Queues `task` on the worker; dropped when the service is not started.
  void submit(std::function<void()> task);
  void endWorker();
  void closeAnswerGate();
  static IEventNotifier& notifier();

  std::atomic<std::int32_t> state_{idle};
  std::atomic<std::uint16_t> activeTransfers_{0};
  std::shared_ptr<UpdateFileDownloader> updateChecker_;
  std::function<std::shared_ptr<AutoLaunchRegistration>()> makeAutoLaunchRegistration_;
  std::shared_ptr<AutoLaunchRegistration> autoLaunchRegistration_;
  std::shared_ptr<SSLUtils> sslUtils_;
  BrowserCertificateSource browserCertificate_;
  std::function<std::int64_t()> now_;
  AnalyticsReporterFactory makeReporter_;
  std::mutex reporterMutex_;  // guards analyticsReporter_
  std::shared_ptr<IGAReporter> analyticsReporter_;
  LoggerPtr log_;
  std::optional<SubscriptionId> addedSubscription_, removedSubscription_, upgradeSubscription_, checkSubscription_;
  std::shared_ptr<AppGuiAdapter> guiAdapter_;
  std::mutex workerMutex_;  // guards worker_ and answerGate_
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<AnswerGate> answerGate_;
};
