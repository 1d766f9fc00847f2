#include <gtest/gtest.h>

#include <atomic>

#include "http/ProxyService.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/Collector.h"
#include "tests/support/FixedProxyDetector.h"
#include "userlib/messages/AppGuiAdapter.h"
#include "userlib/update/AnalyticsReporterFactory.h"

namespace {

// The user commands one side receives: those of a subscribed type, or the answers to its requests.
using Inbox = Collector<UserCommandMessage>;

UserCommandHandler into(Inbox& inbox) {
  return [&inbox](UserCommandMessage& message) { inbox.add(message); };
}

// The adapter subscribed on the process's real event notifier; the test plays both the update
// service and the user interface. Learn-more events go to the analytics sink.
class GuiAdapter : public ::testing::Test {
 protected:
  GuiAdapter() {
    ServiceContainer::registerInstance<IEventNotifier>(&notifier_);
    ServiceContainer::registerInstance<IJsonConfig>(&config_);
    ServiceContainer::registerInstance<ProxyService>(&proxyService_);
    adapter_.subscribeAll();
  }
  void TearDown() override {
    adapter_.unsubscribeAll();
    for (const SubscriptionId& id : subscriptions_) notifier_.unsubscribe(id);
    ServiceContainer::clear();
  }

  // Every command of `type` from now on lands in `inbox`.
  void listen(UserCommandType type, Inbox& inbox) { subscriptions_.push_back(notifier_.subscribe(type, into(inbox))); }

  // The update service's install offer; its answer lands in `answers`. Returns the offer.
  UserCommandMessage offer(const std::string& releaseNotes, const std::string& reason, const std::string& icon,
                           Inbox& answers) {
    UserCommandMessage command(SHOW_INSTALL_PROMPT);
    command.setPayload(releaseNotes);
    if (!reason.empty()) command.setValue("minimum_version_reason", reason);
    if (!icon.empty()) command.setValue("display_warning_icon", icon);
    notifier_.sendRequest(command, into(answers));
    return command;
  }

  AnalyticsSink sink_;
  AnalyticsUrlConfig config_{"", sink_.url()};
  ProxyService proxyService_{std::make_shared<FixedProxyDetector>()};
  EventNotifier notifier_;
  std::atomic<int> reportersMade_{0};
  std::vector<SubscriptionId> subscriptions_;
  AppGuiAdapter adapter_{[this](const std::string& url) {
    ++reportersMade_;
    return gaReporterFactory()(url);
  }};
};

}  // namespace

TEST_F(GuiAdapter, InstallOfferBecomesThePromptOfTheUserInterface) {
  const struct {
    const char* name;
    const char* releaseNotes;
    const char* reason;
    const char* icon;
    const char* dialogText;
    const char* warningIcon;
  } cases[] = {
      {"plain offer", "", "", "", "An update to the Tessarin App is available.", "false"},
      {"below the minimum", "https://notes.test/2.0", "Versions before 2.0 stop working.", "TRUE",
       "Versions before 2.0 stop working.", "true"},
      {"icon not true", "https://notes.test/2.0", "", "yes", "An update to the Tessarin App is available.", "false"},
  };
  Inbox prompts;
  listen(GUI_SHOW_INSTALL_PROMPT, prompts);
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox answers;
    const UserCommandMessage command = offer(c.releaseNotes, c.reason, c.icon, answers);
    ASSERT_TRUE(prompts.waitFor(++count));
    const UserCommandMessage prompt = prompts.values().back();
    EXPECT_EQ(prompt.getUserCommandType(), GUI_SHOW_INSTALL_PROMPT);
    EXPECT_NE(prompt.getId(), command.getId());
    std::map<std::string, std::string> expected{
        {"dialogText", c.dialogText}, {"displayWarningIcon", c.warningIcon}, {"parentEventId", command.getId()}};
    if (*c.releaseNotes) {
      expected["releaseNotesUrl"] = c.releaseNotes;
      expected["releaseNotesTextKey"] = "Learn more";
    }
    EXPECT_EQ(prompt.getPayloadMap(), expected);
  }
}

// The user interface answers the prompt with its values and the user's choice: the update service
// gets a response to its offer (type 8, the offer's id) carrying all of them. An answer that lost
// "parentEventId" answers nothing.
TEST_F(GuiAdapter, AnswerToThePromptReachesTheUpdateService) {
  Inbox prompts;
  listen(GUI_SHOW_INSTALL_PROMPT, prompts);
  Inbox answers;
  const UserCommandMessage command = offer("https://notes.test/2.0", "", "", answers);
  ASSERT_TRUE(prompts.waitFor(1));
  UserCommandMessage answer = prompts.values()[0];
  answer.setValue("installdialogresult", "yes");
  answer.setStatus("answered");
  notifier_.sendResponse(answer);

  ASSERT_EQ(answers.values().size(), 1u);  // on this thread, before sendResponse returned
  const UserCommandMessage response = answers.values()[0];
  EXPECT_EQ(response.getUserCommandType(), SHOW_INSTALL_PROMPT);
  EXPECT_EQ(response.getId(), command.getId());
  EXPECT_EQ(response.getPayloadMap(), answer.getPayloadMap());
  EXPECT_EQ(response.getStatus(), "answered");

  Inbox unanswered;
  offer("", "", "", unanswered);
  ASSERT_TRUE(prompts.waitFor(2));
  UserCommandMessage lost = prompts.values()[1];
  lost.setPayloadMap({{"installdialogresult", "cancel"}});
  notifier_.sendResponse(lost);
  EXPECT_TRUE(unanswered.values().empty());
}

// The user's own check: the update service gets a "Check for update" request naming the user
// interface's request, and its status decides the answer.
TEST_F(GuiAdapter, CheckResultAnswersTheUserInterface) {
  const struct {
    const char* status;
    UserCommandType type;
    const char* dialogText;
    const char* warningIcon;
  } cases[] = {
      {"latest", GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE, "The Tessarin App is up to date.", "false"},
      {"error", UPDATE_APP_ERROR, "Could not connect to update server. Please try again.", "true"},
      {"fail", UPDATE_APP_ERROR, "Could not connect to update server. Please try again.", "true"},
      {"", UPDATE_APP_ERROR, "Could not connect to update server. Please try again.", "true"},
      {"Latest", UPDATE_APP_ERROR, "Could not connect to update server. Please try again.", "true"},
  };
  Inbox checks;
  listen(CHECK_FOR_UPDATE, checks);
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Inbox replies;
    UserCommandMessage request(GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE);
    notifier_.sendRequest(request, into(replies));
    ASSERT_TRUE(checks.waitFor(++count));
    UserCommandMessage check = checks.values().back();
    EXPECT_EQ(check.getPayloadMap(), (UserCommandMessage::PayloadMap{{"parentEventId", request.getId()}}));

    check.setValue("checkforupdatestatus", c.status);
    check.setValue("releaseNotesUrl", "https://notes.test/2.0");
    notifier_.sendResponse(check);
    ASSERT_EQ(replies.values().size(), 1u);
    const UserCommandMessage reply = replies.values()[0];
    EXPECT_EQ(reply.getUserCommandType(), c.type);
    EXPECT_EQ(reply.getId(), request.getId());
    EXPECT_EQ(reply.getPayloadMap(), (UserCommandMessage::PayloadMap{{"checkforupdatestatus", c.status},
                                                                     {"dialogText", c.dialogText},
                                                                     {"displayWarningIcon", c.warningIcon},
                                                                     {"releaseNotesTextKey", "Release Notes"},
                                                                     {"releaseNotesUrl", "https://notes.test/2.0"}}));
  }
}

// An available update is shown by the install prompt that follows the download: the tray event is
// published once and the check itself gets no answer.
TEST_F(GuiAdapter, AvailableUpdatePublishesTheTrayEventOnly) {
  Inbox checks, tray, replies;
  listen(CHECK_FOR_UPDATE, checks);
  listen(GUI_TRAY_CHECK_FOR_UPDATE_EVENT, tray);
  notifier_.sendRequest(UserCommandMessage(GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE), into(replies));
  ASSERT_TRUE(checks.waitFor(1));
  UserCommandMessage check = checks.values()[0];
  check.setValue("checkforupdatestatus", "updateavailable");
  notifier_.sendResponse(check);
  EXPECT_TRUE(replies.values().empty());

  // Deliveries keep their order: once the marker is there, every tray event before it is too.
  UserCommandMessage marker(GUI_TRAY_CHECK_FOR_UPDATE_EVENT);
  marker.setValue("marker", "x");
  notifier_.publish(marker);
  ASSERT_TRUE(tray.waitFor(2));
  const auto events = tray.values();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].getPayloadMap().empty());
  EXPECT_EQ(events[1].getValue("marker"), "x");
}

// After unsubscribeAll new commands reach the adapter no more, but the answer to a request it sent
// before is still handled. An adapter that never subscribed has nothing to remove and needs no
// notifier for it.
TEST_F(GuiAdapter, AnswerAfterUnsubscribeAllIsStillHandled) {
  Inbox checks, replies;
  listen(CHECK_FOR_UPDATE, checks);
  UserCommandMessage request(GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE);
  notifier_.sendRequest(request, into(replies));
  ASSERT_TRUE(checks.waitFor(1));
  adapter_.unsubscribeAll();

  UserCommandMessage check = checks.values()[0];
  check.setValue("checkforupdatestatus", "latest");
  notifier_.sendResponse(check);
  ASSERT_EQ(replies.values().size(), 1u);
  EXPECT_EQ(replies.values()[0].getId(), request.getId());
  EXPECT_EQ(replies.values()[0].getUserCommandType(), GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE);

  notifier_.publish(UserCommandMessage(GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE));
  UserCommandMessage marker(CHECK_FOR_UPDATE);
  marker.setValue("marker", "x");
  notifier_.publish(marker);
  ASSERT_TRUE(checks.waitFor(2));
  EXPECT_EQ(checks.values().size(), 2u);
  EXPECT_EQ(checks.values()[1].getValue("marker"), "x");

  ServiceContainer::unregister<IEventNotifier>();
  AppGuiAdapter idle;
  EXPECT_NO_THROW(idle.unsubscribeAll());
  EXPECT_NO_THROW(adapter_.unsubscribeAll());
}

TEST_F(GuiAdapter, LearnMoreClicksShareOneReporter) {
  UserCommandMessage click(GUI_LEARN_MORE_CLICK_EVENT);
  click.setValue("ignored", "value");
  notifier_.publish(click);
  notifier_.publish(UserCommandMessage(GUI_LEARN_MORE_CLICK_EVENT));
  ASSERT_TRUE(sink_.waitForEvents(2));
  EXPECT_EQ(reportersMade_, 1);
  for (const Json::Value& event : sink_.events()) {
    EXPECT_EQ(event["ec"], "TessarinAppInstall");
    EXPECT_EQ(event["ea"], "update-learn-more-click");
    EXPECT_EQ(event["el"], "none");
    EXPECT_FALSE(event.isMember("ev"));
  }
}
