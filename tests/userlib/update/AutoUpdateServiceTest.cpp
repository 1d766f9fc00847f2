#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/AppPathConfigurator.h"
#include "common/AutoLaunchRegistration.h"
#include "common/DateTime.h"
#include "http/ProxyService.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/Collector.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"
#include "tests/userlib/update/FixedVersionChecker.h"
#include "userlib/update/AutoUpdateService.h"
#include "userlib/update/UpdateFileDownloader.h"

namespace {

using Inbox = Collector<UserCommandMessage>;

UserCommandHandler into(Inbox& inbox) {
  return [&inbox](UserCommandMessage& message) { inbox.add(message); };
}

// Now, for the service's clock: 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kNow = 1700000000;

std::string dateText(std::int64_t seconds) {
  return TessarinApp::DateTime().format(seconds, TessarinApp::DateTime::dateTimeFormat);
}

struct InfoFields {
  std::string version = "2.0.0";
  std::string minimumVersion;
  std::string minimumReason;
  std::string expiryMessage = "The Tessarin App expires soon.";
  std::string expiryDays;  // "" for no element
};

std::string infoDocument(const InfoFields& f) {
  std::string document = "<tessarin-app>\n  <version>" + f.version + "</version>\n";
  if (!f.minimumVersion.empty()) document += "  <minimum-version>" + f.minimumVersion + "</minimum-version>\n";
  if (!f.minimumReason.empty())
    document += "  <minimum-version-reason>" + f.minimumReason + "</minimum-version-reason>\n";
  document += "  <file>TessarinSetup.exe</file>\n  <location>releases</location>\n";
  document += "  <release-notes>https://notes.test/" + f.version + "</release-notes>\n";
  document += "  <expiry-msg>" + f.expiryMessage + "</expiry-msg>\n";
  if (!f.expiryDays.empty()) document += "  <expiry-days>" + f.expiryDays + "</expiry-days>\n";
  return document + "</tessarin-app>\n";
}

// An update checker that asks no server: each check records its event code, optionally waits until
// the test lets it go, reads the scripted information document and, when told, reports the
// installer as in place at once (as the real one does when it is already in "Updates").
class ScriptedChecker : public UpdateFileDownloader {
 public:
  explicit ScriptedChecker(const std::string& running)
      : UpdateFileDownloader(std::make_shared<FixedVersionChecker>(running), [](const std::string&) {
          return std::shared_ptr<IGAReporter>();  // the checker's own events are not part of these tests
        }) {}

  struct Script {
    std::string status = "latest";
    std::string document;
    bool offer = false;
    Latch* hold = nullptr;  // waited on inside the check when set
  };
  void setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }

  std::string checkForUpdate(std::int32_t eventCode) override {
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script = script_;
    }
    codes.add(eventCode);
    if (script.hold) {
      entered.open();
      script.hold->wait();
    }
    if (!script.document.empty()) parseUpdateInfo(script.document);
    if (script.offer) downloaded(getUpdateInfo());
    return script.status;
  }

  // As if a download that was running had just ended.
  void finishDownload() { downloaded(getUpdateInfo()); }
  void failDownload(const std::string& text) { downloadFailed(text); }

  Collector<std::int32_t> codes;
  Latch entered;

 private:
  std::mutex mutex_;
  Script script_;
};

// The auto-launch task as a record of what was asked of it.
class RecordingAutoLaunch : public AutoLaunchRegistration {
 public:
  bool exists() override { return record("exists"), taskExists; }
  bool create(std::uint32_t) override { return record("create"), true; }
  bool enableExisting() override { return record("enableExisting"), true; }
  bool disable() override { return record("disable"), true; }
  bool enable(std::uint32_t) override { return record("enable"), true; }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::atomic<bool> taskExists{true};

 private:
  void record(const char* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The service with the process operations recorded: the launcher "runs" when told, and starting it
// fails when told.
class TestService : public AutoUpdateService {
 public:
  using AutoUpdateService::AutoUpdateService;
  bool isAppRunning() override {
    handOvers.add("isAppRunning");
    return appRunning;
  }
  void launchInstaller() override {
    handOvers.add("launchInstaller");
    if (launchFails) throw std::runtime_error("Could not open process \"TessarinApp.exe\"");
  }
  Collector<std::string> handOvers;
  std::atomic<bool> appRunning{false};
  std::atomic<bool> launchFails{false};
};

// The service on the process's real event notifier with its real GUI adapter; the test plays the
// user interface and the modules that publish transfer counts. The update checker is scripted; the
// analytics events go to a loopback sink; the service's clock stands at kNow.
class UpdateService : public ::testing::Test {
 protected:
  UpdateService() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    logger::get_logger("AutoUpdateService")->set_level(logger::trace);
    std::filesystem::create_directories(base_);
    writeConfig("");
    ServiceContainer::registerInstance<IEventNotifier>(&notifier_);
    ServiceContainer::registerInstance<IJsonConfig>(&config_);
    ServiceContainer::registerInstance<ProxyService>(&proxyService_);
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths_);
    listen(SHOW_INSTALL_PROMPT, offers_);
    listen(GUI_SHOW_INSTALL_PROMPT, prompts_);
    listen(SHOW_INSTALL_ALERT, alerts_);
    listen(UPDATE_APP_ERROR, errors_);
    listen(QUIT, markers_);
  }
  ~UpdateService() override {
    if (service_) service_->stop();
    for (const SubscriptionId& id : subscriptions_) notifier_.unsubscribe(id);
    service_.reset();
    ServiceContainer::clear();
  }

  void writeConfig(const std::string& members) {
    std::ofstream(base_ + "/TessarinClient.json") << "{" << members << "}";
    EXPECT_TRUE(config_.load());  // also called from the constructor: recorded, and the test goes on
  }
  void setLastCheck(const std::string& text) { writeConfig(text.empty() ? "" : "\"update-checked\": \"" + text + "\""); }

  // A started service whose running version is `running` and whose browser certificate is `pem`.
  TestService& startService(const std::string& running = "1.9.0", BrowserCertificateSource certificate = {},
                            AnalyticsReporterFactory reporters = {}) {
    if (service_) service_->stop();
    checker_ = std::make_shared<ScriptedChecker>(running);
    AutoUpdateService::Options options;
    options.updateChecker = checker_;
    options.autoLaunchRegistration = [this] { return autoLaunch_; };
    options.browserCertificate = certificate ? std::move(certificate) : [this] { return certificate31_; };
    options.now = [] { return kNow; };
    options.reporters = reporters ? std::move(reporters) : gaReporterFactory();
    service_ = std::make_unique<TestService>(std::move(options));
    service_->initialize();
    service_->start();
    return *service_;
  }

  void listen(UserCommandType type, Inbox& inbox) { subscriptions_.push_back(notifier_.subscribe(type, into(inbox))); }
  void publish(UserCommandType type, int times = 1) {
    for (int i = 0; i < times; ++i) notifier_.publish(UserCommandMessage(type));
  }
  // Returns once the notifier has delivered everything published before; false when it did not.
  [[nodiscard]] bool settle() {
    const std::size_t seen = markers_.size();
    publish(QUIT);
    return markers_.waitFor(seen + 1);
  }
  // The user's own check (21); returns once it is answered, and with it every check queued before.
  UserCommandMessage checkFromMenu() {
    Inbox answers;
    notifier_.sendRequest(UserCommandMessage(CHECK_FOR_UPDATE), into(answers));
    EXPECT_TRUE(answers.waitFor(1));
    return answers.values().empty() ? UserCommandMessage() : answers.values()[0];
  }
  // The automatic checks so far (event code 9).
  std::size_t automaticChecks() {
    std::size_t count = 0;
    for (std::int32_t code : checker_->codes.values()) count += code == AutoUpdateService::kAutomaticCheck ? 1 : 0;
    return count;
  }
  // A check from the web page that finds an update and offers it; returns the offer (type 8).
  UserCommandMessage offerUpdate(const InfoFields& fields = InfoFields()) {
    checker_->setScript({"updateavailable", infoDocument(fields), true, nullptr});
    const std::size_t before = offers_.size();
    publish(REQUEST_APP_UPGRADE);
    EXPECT_TRUE(offers_.waitFor(before + 1));
    EXPECT_TRUE(prompts_.waitFor(before + 1));
    return offers_.values().empty() ? UserCommandMessage() : offers_.values().back();
  }
  // The user interface answers the latest prompt; `choice` null leaves "installdialogresult" out.
  void answerPrompt(const char* choice) {
    if (prompts_.values().empty()) {
      ADD_FAILURE() << "no prompt to answer";
      return;
    }
    UserCommandMessage answer = prompts_.values().back();
    if (choice) answer.setValue("installdialogresult", choice);
    notifier_.sendResponse(answer);
  }

  TempFolder root_;
  const std::string base_ = root_.file("app");
  AnalyticsSink sink_;
  AnalyticsUrlConfig config_{base_ + "/TessarinClient.json", sink_.url()};
  ProxyService proxyService_{std::make_shared<FixedProxyDetector>()};
  AppPathConfigurator paths_{fileops::FilePath(base_)};
  EventNotifier notifier_;
  std::vector<SubscriptionId> subscriptions_;
  Inbox offers_, prompts_, alerts_, errors_, markers_;
  // 30 and 31 whole days left, and half a day more, so that no tick of the clock changes the count.
  std::string certificate30_ = makeTestCertificateValidFor("browser", 30 * 86400 + 43200).certificatePem;
  std::string certificate31_ = makeTestCertificateValidFor("browser", 31 * 86400 + 43200).certificatePem;
  std::shared_ptr<RecordingAutoLaunch> autoLaunch_ = std::make_shared<RecordingAutoLaunch>();
  std::shared_ptr<ScriptedChecker> checker_;
  std::unique_ptr<TestService> service_;
};

}  // namespace

// Only the end of the last running transfer checks, and only when the last successful check is at
// least 12 hours old; a time ahead (the launcher's far future after an installation) is never due.
TEST_F(UpdateService, AutomaticCheckAtTheEndOfTheLastTransferWhenDue) {
  const struct {
    const char* name;
    std::string lastCheck;
    bool due;
  } cases[] = {
      {"never checked", "", true},
      {"43199 s ago", dateText(kNow - 43199), false},
      {"43200 s ago", dateText(kNow - 43200), true},
      {"a week ago", dateText(kNow - 7 * 86400), true},
      {"1 s ahead", dateText(kNow + 1), false},
      {"7300 days ahead", dateText(kNow + 630720000), false},
      {"unreadable", "2020-01-02", true},
  };
  startService();
  LineCapture lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLastCheck(c.lastCheck);
    const std::size_t before = automaticChecks();
    publish(ACTIVE_TRANSFER_ADDED, 3);
    publish(ACTIVE_TRANSFER_REMOVED, 2);
    checkFromMenu();
    EXPECT_EQ(automaticChecks(), before);
    EXPECT_EQ(service_->activeTransfers(), 1u);
    publish(ACTIVE_TRANSFER_REMOVED);
    checkFromMenu();
    EXPECT_EQ(automaticChecks(), before + (c.due ? 1 : 0));
    EXPECT_EQ(service_->activeTransfers(), 0u);
  }
  EXPECT_TRUE(lines.hasLineContaining("Failed to calculate updateRequired check based on date; forcing update anyway: "));
  EXPECT_TRUE(lines.hasLineContaining("Checking for update. Last check date: " + dateText(kNow - 43199) +
                                      ", current date: " + dateText(kNow)));
}

// A "transfer removed" that matches no "added" leaves the count at 0: the next transfer's end still
// checks. (Wrapped round to 65535, the count would never come back to 0.)
TEST_F(UpdateService, AStrayTransferEndLeavesTheCountAtZero) {
  startService();
  publish(ACTIVE_TRANSFER_REMOVED);
  checkFromMenu();
  EXPECT_EQ(service_->activeTransfers(), 0u);
  EXPECT_EQ(automaticChecks(), 0u);
  publish(ACTIVE_TRANSFER_ADDED);
  publish(ACTIVE_TRANSFER_REMOVED);
  checkFromMenu();
  EXPECT_EQ(automaticChecks(), 1u);
}

// The user's check is answered with the status and the release notes; the web page's is not answered.
// While the offer is open neither checks, and the user's request gets no answer.
TEST_F(UpdateService, RequestedChecksAndTheirAnswers) {
  startService();
  InfoFields latest;
  latest.version = "1.9.0";
  checker_->setScript({"latest", infoDocument(latest), false, nullptr});
  const UserCommandMessage answer = checkFromMenu();
  EXPECT_EQ(answer.getUserCommandType(), CHECK_FOR_UPDATE);
  EXPECT_EQ(answer.getValue("checkforupdatestatus"), "latest");
  EXPECT_EQ(answer.getValue("releaseNotesUrl"), "https://notes.test/1.9.0");
  publish(REQUEST_APP_UPGRADE);
  checkFromMenu();
  EXPECT_EQ(checker_->codes.values(), (std::vector<std::int32_t>{10, 11, 10}));

  offerUpdate();
  EXPECT_EQ(service_->state(), AutoUpdateService::prompting);
  Inbox unanswered;
  notifier_.sendRequest(UserCommandMessage(CHECK_FOR_UPDATE), into(unanswered));
  publish(REQUEST_APP_UPGRADE);
  ASSERT_TRUE(settle());
  answerPrompt("cancel");
  // The next check is answered, and it is the only one since the offer.
  EXPECT_EQ(checkFromMenu().getValue("checkforupdatestatus"), "updateavailable");
  EXPECT_TRUE(unanswered.values().empty());
  EXPECT_EQ(checker_->codes.values(), (std::vector<std::int32_t>{10, 11, 10, 11, 10}));
}

// The offer's warning: the minimum-version reason when the running version is below the minimum,
// whatever the certificate; else the expiry message when the browser server's certificate has at most
// "expiry-days" left (30 without the element, 399 assumed for a certificate that cannot be read).
TEST_F(UpdateService, OfferWarnsOfTheMinimumVersionAndTheCertificatesExpiry) {
  TempFolder files;
  files.write("browser30.pem", certificate30_);
  const auto text = [](std::string pem) -> BrowserCertificateSource { return [pem] { return pem; }; };
  const BrowserCertificateSource unreadable = text("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  const std::string reason = "Versions before 1.3.0 stop working.";
  const std::string expiry = "The Tessarin App expires soon.";
  const std::string failed = "Failed to determine application expiry: ";
  const struct {
    const char* name;
    const char* running;
    std::string minimum;
    BrowserCertificateSource certificate;
    std::string expiryDays;
    std::string warning;  // "" for none
    std::string errorLine;  // "" for none
  } cases[] = {
      {"below the minimum", "1.2.0", "1.3.0", text(certificate31_), "", reason, ""},
      {"below the minimum, certificate expiring", "1.2.0", "1.3.0", text(certificate30_), "", reason, ""},
      {"at the minimum, 30 days left", "1.3.0", "1.3.0", text(certificate30_), "", expiry, ""},
      {"31 days left", "1.3.0", "", text(certificate31_), "", "", ""},
      {"31 days left, warned 31 days ahead", "1.3.0", "", text(certificate31_), "31", expiry, ""},
      {"30 days left in a file", "1.3.0", "", certificateFileSource(fileops::FilePath(files.file("browser30.pem"))), "",
       expiry, ""},
      {"unreadable, warned 398 days ahead", "1.3.0", "", unreadable, "398", "",
       failed + "PEM_read_bio_X509 failed (could not parse the cert)"},
      {"unreadable, warned 399 days ahead", "1.3.0", "", unreadable, "399", expiry,
       failed + "PEM_read_bio_X509 failed (could not parse the cert)"},
      {"missing file, warned 399 days ahead", "1.3.0", "", certificateFileSource(fileops::FilePath(files.file("none.pem"))),
       "399", expiry, failed + "Could not read the certificate file \"" + files.file("none.pem") + "\": "},
      {"none provisioned", "1.3.0", "", noCertificateSource(), "", "",
       failed + "No certificate of the browser server is provisioned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineCapture lines;
    startService(c.running, c.certificate);
    InfoFields fields;
    fields.minimumVersion = c.minimum;
    fields.minimumReason = reason;
    fields.expiryDays = c.expiryDays;
    const UserCommandMessage offer = offerUpdate(fields);
    EXPECT_EQ(offer.getPayload(), "https://notes.test/2.0.0");
    UserCommandMessage::PayloadMap expected;
    if (!c.warning.empty()) expected = {{"minimum_version_reason", c.warning}, {"display_warning_icon", "true"}};
    EXPECT_EQ(offer.getPayloadMap(), expected);
    EXPECT_EQ(lines.hasLineContaining(failed), !c.errorLine.empty());
    if (!c.errorLine.empty()) {
      EXPECT_TRUE(lines.hasLineContaining(c.errorLine));
    }
  }
}

// The answers: "yes" hands over at once when no transfer runs; "cancel", another value and no value
// return to idle, so the next check offers again. Only "yes" and "cancel" are analytics events, as is
// the user's check; none carries a value, an empty label goes as "none".
TEST_F(UpdateService, AnswersToTheOfferAndTheirAnalyticsEvents) {
  startService();
  checker_->setScript({"latest", "", false, nullptr});
  checkFromMenu();
  LineCapture lines;
  for (const char* choice : {"cancel", "later", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(choice ? choice : "(none)");
    offerUpdate();
    answerPrompt(choice);
    EXPECT_EQ(service_->state(), AutoUpdateService::idle);
  }
  EXPECT_TRUE(lines.hasLineContaining("The answer to the install prompt names no choice"));
  EXPECT_TRUE(service_->handOvers.values().empty());
  offerUpdate();
  answerPrompt("yes");
  EXPECT_EQ(service_->handOvers.values(), (std::vector<std::string>{"isAppRunning", "launchInstaller"}));
  EXPECT_EQ(service_->state(), AutoUpdateService::idle);

  ASSERT_TRUE(sink_.waitForEvents(3));
  service_->stop();
  service_.reset();  // its reporter sends what it still holds
  // The reporter's senders may deliver them in any order.
  std::multiset<std::string> received;
  for (const Json::Value& event : sink_.events()) {
    EXPECT_EQ(event["ec"], "TessarinAppInstall");
    EXPECT_FALSE(event.isMember("ev"));
    received.insert(event["ea"].asString() + " " + event["el"].asString());
  }
  EXPECT_EQ(received, (std::multiset<std::string>{"update-check-menu-click none", "install-update-later-click none",
                                                  "install-update-now-click proceeding"}));
}

// Accepted while two transfers run: the alert, then the hand-over when the last one ends.
TEST_F(UpdateService, AcceptedUpdateWaitsForTheRunningTransfers) {
  startService();
  publish(ACTIVE_TRANSFER_ADDED, 2);
  offerUpdate();
  answerPrompt("yes");
  ASSERT_TRUE(alerts_.waitFor(1));
  EXPECT_EQ(alerts_.values()[0].getPayloadMap(), UserCommandMessage::PayloadMap());
  EXPECT_EQ(service_->state(), AutoUpdateService::accepted);
  publish(ACTIVE_TRANSFER_REMOVED);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(service_->handOvers.values().empty());
  // A check asked for now is ignored, and so is a second download's end.
  publish(REQUEST_APP_UPGRADE);
  checker_->finishDownload();
  ASSERT_TRUE(settle());
  EXPECT_EQ(offers_.size(), 1u);
  EXPECT_EQ(service_->state(), AutoUpdateService::accepted);
  publish(ACTIVE_TRANSFER_REMOVED);
  ASSERT_TRUE(service_->handOvers.waitFor(2));
  ASSERT_TRUE(settle());
  EXPECT_EQ(service_->handOvers.values(), (std::vector<std::string>{"isAppRunning", "launchInstaller"}));
  EXPECT_EQ(service_->state(), AutoUpdateService::idle);
  EXPECT_EQ(autoLaunch_->calls(), (std::vector<std::string>{"exists", "disable"}));
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(automaticChecks(), 0u);
}

// The hand-over: refused while the launcher runs (the task untouched), the task switched off before
// the launcher starts, and on again when the start fails.
TEST_F(UpdateService, HandOverToTheLauncher) {
  const struct {
    const char* name;
    bool appRunning, launchFails, taskExists;
    std::vector<std::string> handOvers, taskCalls;
    const char* error;  // "" for none
  } cases[] = {
      {"launcher running", true, false, true, {"isAppRunning"}, {}, AutoUpdateService::kAppRunningError},
      {"started", false, false, true, {"isAppRunning", "launchInstaller"}, {"exists", "disable"}, ""},
      {"started, no task", false, false, false, {"isAppRunning", "launchInstaller"}, {"exists"}, ""},
      {"start failed", false, true, true, {"isAppRunning", "launchInstaller"},
       {"exists", "disable", "exists", "enableExisting"}, AutoUpdateService::kLaunchFailedError},
      {"start failed, no task", false, true, false, {"isAppRunning", "launchInstaller"}, {"exists", "exists"},
       AutoUpdateService::kLaunchFailedError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineCapture lines;
    autoLaunch_ = std::make_shared<RecordingAutoLaunch>();
    autoLaunch_->taskExists = c.taskExists;
    TestService& service = startService();
    service.appRunning = c.appRunning;
    service.launchFails = c.launchFails;
    const std::size_t errorsBefore = errors_.size();
    offerUpdate();
    answerPrompt("yes");
    ASSERT_TRUE(settle());
    EXPECT_EQ(service.handOvers.values(), c.handOvers);
    EXPECT_EQ(autoLaunch_->calls(), c.taskCalls);
    EXPECT_EQ(service.state(), AutoUpdateService::idle);
    if (*c.error) {
      ASSERT_EQ(errors_.size(), errorsBefore + 1);
      EXPECT_EQ(errors_.values().back().getPayloadMap(), (UserCommandMessage::PayloadMap{{"dialogText", c.error}}));
    } else {
      EXPECT_EQ(errors_.size(), errorsBefore);
    }
    EXPECT_EQ(lines.hasLineContaining(std::string(AutoUpdateService::kLaunchFailedError) +
                                      " Error: Could not open process \"TessarinApp.exe\""),
              c.launchFails);
  }
}

// A download's failure reaches the user as "Update App error" with its text.
TEST_F(UpdateService, DownloadFailureReachesTheUser) {
  startService();
  checker_->failDownload("Could not connect to update server. Please try again.");
  ASSERT_TRUE(errors_.waitFor(1));
  EXPECT_EQ(errors_.values()[0].getPayloadMap(),
            (UserCommandMessage::PayloadMap{{"dialogText", "Could not connect to update server. Please try again."}}));
}

// One offer at a time: a download that ends while the offer is open sends no second one.
TEST_F(UpdateService, OneOfferAtATime) {
  startService();
  offerUpdate();
  checker_->finishDownload();
  ASSERT_TRUE(settle());
  EXPECT_EQ(offers_.size(), 1u);
  EXPECT_EQ(prompts_.size(), 1u);
  answerPrompt("cancel");
  checker_->finishDownload();
  ASSERT_TRUE(offers_.waitFor(2));
}

// The check runs on the service's worker: while the update server is slow the notifier still
// delivers other commands (a Quit here), and the answer to the user comes from the worker.
TEST_F(UpdateService, ASlowCheckHoldsUpNoOtherCommand) {
  startService();
  Latch release;
  checker_->setScript({"latest", "", false, &release});
  std::thread::id notifierThread;
  Inbox quits;
  subscriptions_.push_back(notifier_.subscribe(QUIT, [&](UserCommandMessage& m) {
    notifierThread = std::this_thread::get_id();
    quits.add(m);
  }));
  // The user interface asks through the GUI adapter, which turns it into the service's request.
  std::thread::id answerThread;
  Inbox responses;
  notifier_.sendRequest(UserCommandMessage(GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE), [&](UserCommandMessage& m) {
    answerThread = std::this_thread::get_id();
    responses.add(m);
  });
  checker_->entered.wait();
  publish(QUIT);
  EXPECT_TRUE(quits.waitFor(1));
  EXPECT_TRUE(responses.values().empty());
  release.open();
  ASSERT_TRUE(responses.waitFor(1));
  EXPECT_EQ(responses.values()[0].getValue("checkforupdatestatus"), "latest");
  EXPECT_NE(answerThread, notifierThread);
  EXPECT_NE(answerThread, std::this_thread::get_id());
}

// "Yes" while the last transfer ends: the user's answer and the transfer's end both find no
// transfer running, and the update is handed over once.
TEST_F(UpdateService, YesAndTheLastTransfersEndHandOverOnce) {
  // The reporter of the "yes" event lets the last transfer end and waits for its hand-over, between
  // the user's answer and its look at the count.
  class InterleavingReporter : public IGAReporter {
   public:
    explicit InterleavingReporter(std::function<void()> onNowClick) : onNowClick_(std::move(onNowClick)) {}
    void reportEvent(std::int32_t, const std::string&) override {}
    void report(const Json::Value&) override {}
    void reportEvent(const std::string&, const std::string& action, const std::string&, std::int32_t) override {
      if (action == "install-update-now-click") onNowClick_();
    }
    int cancelAll() override { return 0; }

   private:
    std::function<void()> onNowClick_;
  };
  auto reporter = std::make_shared<InterleavingReporter>([this] {
    publish(ACTIVE_TRANSFER_REMOVED);
    EXPECT_TRUE(service_->handOvers.waitFor(2));
  });
  startService("1.9.0", {}, [reporter](const std::string&) { return reporter; });
  publish(ACTIVE_TRANSFER_ADDED);
  offerUpdate();
  answerPrompt("yes");
  ASSERT_TRUE(settle());
  EXPECT_EQ(service_->handOvers.values(), (std::vector<std::string>{"isAppRunning", "launchInstaller"}));
  EXPECT_EQ(service_->state(), AutoUpdateService::idle);
}
