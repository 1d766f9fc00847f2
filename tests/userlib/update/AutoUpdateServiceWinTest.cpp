#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/WinProcessManipulator.h"
#include "common/WinProtocolHandlerRegistration.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/common/StandIn.h"
#include "tests/support/Collector.h"
#include "tests/support/TempFolder.h"
#include "tests/userlib/update/FixedVersionChecker.h"
#include "tests/userlib/update/UpdateServerModules.h"
#include "userlib/update/AutoUpdateServiceWin.h"
#include "userlib/update/UpdateFileDownloader.h"

namespace {

using Inbox = Collector<UserCommandMessage>;

UserCommandHandler into(Inbox& inbox) {
  return [&inbox](UserCommandMessage& message) { inbox.add(message); };
}

constexpr const char* kInfoPath = "/tessarin_app/tessarin-app-info.xml";
constexpr const char* kInstallerPath = "/releases/TessarinSetup.exe";
constexpr const char* kInstaller = "installer bytes";

// The update server's modules and the event notifier around the update service in a temporary
// application folder, with the test's own registry file holding the URL scheme and the auto-launch task
// registered for the folder. The launcher is a copy of the stand-in under a name of this run's own; the
// service runs 1.0.0.
class UpdateHandOver : public ::testing::Test, protected UpdateServerModules {
 protected:
  UpdateHandOver() {
    server_.setBody(kInfoPath, "<tessarin-app>\n  <version>2.0.0</version>\n  <file>TessarinSetup.exe</file>\n"
                               "  <location>releases</location>\n  <release-notes>https://notes.test/2.0.0</release-notes>\n" +
                                   publishedAs(kInstaller) + "</tessarin-app>\n");
    server_.setBody(kInstallerPath, kInstaller);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier_);
    scheme_.create();
    EXPECT_TRUE(task_.create(900));
    subscriptions_.push_back(notifier_.subscribe(SHOW_INSTALL_PROMPT, into(offers_)));
    subscriptions_.push_back(notifier_.subscribe(GUI_SHOW_INSTALL_PROMPT, into(prompts_)));
    subscriptions_.push_back(notifier_.subscribe(UPDATE_APP_ERROR, into(errors_)));
  }
  ~UpdateHandOver() override {
    service_->stop();
    for (const SubscriptionId& id : subscriptions_) notifier_.unsubscribe(id);
    service_.reset();
  }

  void startService() {
    AutoUpdateService::Options options;
    options.updateChecker = std::make_shared<UpdateFileDownloader>(std::make_shared<FixedVersionChecker>("1.0.0"),
                                                                   gaReporterFactory());
    service_ = std::make_unique<AutoUpdateServiceWin>(std::move(options), programs_.names());
    service_->initialize();
    service_->start();
  }
  // The web page asks for the update; waits for the offer that follows. False when none came (the
  // caller stops: answer() needs a prompt).
  [[nodiscard]] bool requestUpdate() {
    const std::size_t before = prompts_.size();
    notifier_.publish(UserCommandMessage(REQUEST_APP_UPGRADE));
    return prompts_.waitFor(before + 1);
  }
  // The user interface answers the latest prompt.
  void answer(const char* choice) {
    if (prompts_.values().empty()) {
      ADD_FAILURE() << "no prompt to answer";
      return;
    }
    UserCommandMessage answer = prompts_.values().back();
    answer.setValue("installdialogresult", choice);
    notifier_.sendResponse(answer);
  }
  std::optional<platform::ScheduledTaskDefinition> storedTask() const {
    return platform::TaskSchedulerStore().find(task_.taskName());
  }
  std::string launcher() const { return programs_.path(programs_.names().app); }

  // The registry and the desktop's folders of this test, set before any member reads them.
  struct Environment {
    explicit Environment(const TempFolder& root) {
      ::setenv("TESSARIN_REGISTRY_FILE", root.file("registry.json").c_str(), 1);
      ::setenv("XDG_DATA_HOME", root.file("data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", root.file("config").c_str(), 1);
    }
  };

  Environment environment_{root_};
  EventNotifier notifier_;
  standin::Installation programs_{base_};
  WinProtocolHandlerRegistration scheme_{WinProtocolHandlerRegistration::kScheme, fileops::FilePath(base_)};
  WinTaskSchedulerRegistration task_{fileops::FilePath(base_)};
  std::vector<SubscriptionId> subscriptions_;
  Inbox offers_, prompts_, errors_;
  std::unique_ptr<AutoUpdateServiceWin> service_;
};

}  // namespace

// "Yes": the URL scheme's key goes, the auto-launch task is switched off and the launcher is started
// once, without arguments, to install what was downloaded.
TEST_F(UpdateHandOver, AcceptedUpdateStartsTheLauncher) {
  programs_.install(programs_.names().app);
  startService();
  ASSERT_TRUE(requestUpdate());
  ASSERT_FALSE(offers_.values().empty());
  EXPECT_EQ(offers_.values()[0].getPayload(), "https://notes.test/2.0.0");
  answer("yes");
  EXPECT_EQ(standin::recordedArguments(launcher()), std::vector<std::string>{launcher()});
  EXPECT_EQ(programs_.ids(programs_.names().app).size(), 1u);
  EXPECT_FALSE(scheme_.exists());
  EXPECT_EQ(platform::RegistryStore(root_.file("registry.json"))
                .openKey(platform::RegistryHive::CurrentUser, "Software\\Classes\\tesclient"),
            2);
  ASSERT_TRUE(storedTask());
  EXPECT_FALSE(storedTask()->enabled);
  EXPECT_TRUE(errors_.values().empty());
  EXPECT_EQ(service_->state(), AutoUpdateService::idle);
}

// Without a launcher to start, the user hears that it failed, and the task is switched on again.
TEST_F(UpdateHandOver, ALauncherThatCannotStartLeavesTheTaskOn) {
  startService();
  ASSERT_TRUE(requestUpdate());
  answer("yes");
  ASSERT_TRUE(errors_.waitFor(1));
  EXPECT_EQ(errors_.values()[0].getPayloadMap(),
            (UserCommandMessage::PayloadMap{
                {"dialogText", "Could not apply updates because Tessarin App failed to launch. Please try again later."}}));
  ASSERT_TRUE(storedTask());
  EXPECT_TRUE(storedTask()->enabled);
  EXPECT_EQ(service_->state(), AutoUpdateService::idle);
}

// Accepting while the launcher runs changes nothing: the task stays on, the scheme stays registered.
TEST_F(UpdateHandOver, ARunningLauncherRefusesTheUpdate) {
  programs_.install(programs_.names().app);
  WinProcessManipulator(fileops::FilePath(base_), programs_.names()).launchApp("--checkRunning");
  ASSERT_EQ(standin::recordedArguments(launcher()).size(), 2u);
  startService();
  ASSERT_TRUE(requestUpdate());
  answer("yes");
  ASSERT_TRUE(errors_.waitFor(1));
  EXPECT_EQ(errors_.values()[0].getValue("dialogText"),
            "Could not apply updates because Tessarin App is running. Please try again later.");
  EXPECT_TRUE(scheme_.exists());
  EXPECT_TRUE(storedTask()->enabled);
  EXPECT_EQ(programs_.ids(programs_.names().app).size(), 1u);
}

// "Cancel": the installer stays in "Updates", and the next check offers it again without a download.
TEST_F(UpdateHandOver, ACancelledOfferComesAgainWithoutADownload) {
  startService();
  ASSERT_TRUE(requestUpdate());
  answer("cancel");
  EXPECT_EQ(service_->state(), AutoUpdateService::idle);
  ASSERT_TRUE(requestUpdate());
  EXPECT_EQ(offers_.size(), 2u);
  EXPECT_EQ(server_.requestsFor(kInstallerPath), 1u);
  EXPECT_EQ(server_.requestsFor(kInfoPath), 2u);
  std::ifstream installer(base_ + "/Updates/TessarinSetup.exe");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installer), std::istreambuf_iterator<char>()),
            "installer bytes");
}
