// The user library's update dialog handlers, subscribed by AppGuiAdapter, as the update service and the
// user interface drive them: a run of steps, each an install offer ("Show install prompt"), a check of
// the user's ("Gui show check for update response"), a "Learn more" click, or an answer to one of the
// requests the handlers sent, with every value, id and payload text from the input.
// The notifier is a stand-in of this target that delivers on the calling thread and records what the
// handlers publish, request and answer; the analytics reporter records its events.
//
// Properties:
// - an offer becomes exactly one prompt request to the user interface that names the offer's id and
//   carries the offer's reason (or the default text), its icon and, only with a payload, the
//   release-notes address and "Learn more";
// - an answer to a prompt becomes exactly one response, of type "Show install prompt", whose id is the
//   answer's "parentEventId" and whose values are the answer's own;
// - a check becomes exactly one "Check for update" request naming the check's id; its result becomes
//   one tray event (status "updateavailable") or exactly one answer to the check (23 for "latest", 25
//   otherwise) with the result's "parentEventId" as id, and never both;
// - a click answers nothing and sends one analytics event; one reporter serves every click;
// - after unsubscribeAll no subscription is left.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "fuzz/FuzzSupport.h"
#include "http/IGAReporter.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "userlib/messages/AppGuiAdapter.h"

namespace {

struct Notifier : IEventNotifier {
  struct Request {
    UserCommandMessage message;
    UserCommandHandler callback;
  };
  std::map<std::int32_t, std::pair<UserCommandType, UserCommandHandler>> subscriptions;
  std::int32_t next = 0;
  std::vector<UserCommandMessage> published;
  std::vector<Request> requests;
  std::vector<UserCommandMessage> responses;

  SubscriptionId subscribe(UserCommandType type, UserCommandHandler handler) override {
    subscriptions[next] = {type, std::move(handler)};
    return SubscriptionId{next++, type};
  }
  void unsubscribe(const SubscriptionId& subscription) override { subscriptions.erase(subscription.id); }
  void publish(const UserCommandMessage& message) override { published.push_back(message); }
  void sendRequest(const UserCommandMessage& message, UserCommandHandler callback) override {
    requests.push_back({message, std::move(callback)});
  }
  void sendResponse(const UserCommandMessage& message) override { responses.push_back(message); }

  // Hands `message` to every handler of its type, as the delivery thread would.
  void deliver(const UserCommandMessage& message) {
    auto copy = subscriptions;
    for (auto& entry : copy)
      if (entry.second.first == message.getUserCommandType()) {
        UserCommandMessage own = message;
        entry.second.second(own);
      }
  }
};

struct Reporter : IGAReporter {
  struct Event {
    std::string category, action, label;
    std::int32_t value;
  };
  std::vector<Event> events;
  int other = 0;
  void reportEvent(std::int32_t, const std::string&) override { ++other; }
  void report(const Json::Value&) override { ++other; }
  void reportEvent(const std::string& category, const std::string& action, const std::string& label,
                   std::int32_t value) override {
    events.push_back({category, action, label, value});
  }
  int cancelAll() override { return 0; }
};

const char* const kKeys[] = {"minimum_version_reason", "display_warning_icon", "parentEventId", "dialogText",
                             "displayWarningIcon",     "releaseNotesUrl",      "releaseNotesTextKey",
                             "installdialogresult",    "checkforupdatestatus"};
const char* const kStatuses[] = {"updateavailable", "latest", "", "Latest", "updateAvailable", "error"};

// A message of `type` whose id, payload, status and values come from the input.
UserCommandMessage fuzzedMessage(UserCommandType type, FuzzedDataProvider& input) {
  UserCommandMessage message(type);
  if (input.ConsumeBool()) message.setId(input.ConsumeRandomLengthString(40));
  if (input.ConsumeBool()) message.setPayload(input.ConsumeRandomLengthString(80));
  if (input.ConsumeBool()) message.setStatus(input.ConsumeRandomLengthString(20));
  const int values = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < values; ++i) {
    const std::string key = input.ConsumeBool() ? input.PickValueInArray(kKeys) : input.ConsumeRandomLengthString(16);
    const std::string value =
        input.ConsumeBool() ? input.PickValueInArray(kStatuses) : input.ConsumeRandomLengthString(60);
    message.setValue(key, value);
  }
  return message;
}

bool lowerTrue(const std::string& text) {
  if (text.size() != 4) return false;
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "true";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Notifier notifier;
  AnalyticsUrlConfig config("", "http://127.0.0.1:9/analytics");
  auto reporter = std::make_shared<Reporter>();
  int reportersMade = 0;
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  {
    AppGuiAdapter adapter([&](const std::string& url) {
      FUZZ_CHECK(url == "http://127.0.0.1:9/analytics");
      ++reportersMade;
      return reporter;
    });
    adapter.subscribeAll();
    FUZZ_CHECK(notifier.subscriptions.size() == 3);
    std::size_t clicks = 0;

    for (int step = 0; step < 24 && input.remaining_bytes() > 0; ++step) {
      const std::size_t requestsBefore = notifier.requests.size();
      const std::size_t responsesBefore = notifier.responses.size();
      const std::size_t publishedBefore = notifier.published.size();
      switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: {  // the update service's offer
          const UserCommandMessage offer = fuzzedMessage(SHOW_INSTALL_PROMPT, input);
          notifier.deliver(offer);
          FUZZ_CHECK(notifier.requests.size() == requestsBefore + 1);
          FUZZ_CHECK(notifier.responses.size() == responsesBefore);
          FUZZ_CHECK(notifier.published.size() == publishedBefore);
          const UserCommandMessage& prompt = notifier.requests.back().message;
          FUZZ_CHECK(prompt.getUserCommandType() == GUI_SHOW_INSTALL_PROMPT);
          FUZZ_CHECK(prompt.getValue("parentEventId") == offer.getId());
          const std::string reason = offer.getValue("minimum_version_reason");
          FUZZ_CHECK(prompt.getValue("dialogText") ==
                     (reason.empty() ? std::string("An update to the Tessarin App is available.") : reason));
          FUZZ_CHECK(prompt.getValue("displayWarningIcon") ==
                     (lowerTrue(offer.getValue("display_warning_icon")) ? "true" : "false"));
          std::map<std::string, std::string> expected{{"dialogText", prompt.getValue("dialogText")},
                                                      {"displayWarningIcon", prompt.getValue("displayWarningIcon")},
                                                      {"parentEventId", offer.getId()}};
          if (!offer.getPayload().empty()) {
            expected["releaseNotesUrl"] = offer.getPayload();
            expected["releaseNotesTextKey"] = "Learn more";
          }
          FUZZ_CHECK(prompt.getPayloadMap() == expected);
          break;
        }
        case 1: {  // the user interface's own check
          const UserCommandMessage check = fuzzedMessage(GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE, input);
          notifier.deliver(check);
          FUZZ_CHECK(notifier.requests.size() == requestsBefore + 1);
          FUZZ_CHECK(notifier.responses.size() == responsesBefore);
          const UserCommandMessage& request = notifier.requests.back().message;
          FUZZ_CHECK(request.getUserCommandType() == CHECK_FOR_UPDATE);
          FUZZ_CHECK(request.getPayloadMap() ==
                     (std::map<std::string, std::string>{{"parentEventId", check.getId()}}));
          break;
        }
        case 2: {  // a click on "Learn more"
          notifier.deliver(fuzzedMessage(GUI_LEARN_MORE_CLICK_EVENT, input));
          ++clicks;
          FUZZ_CHECK(notifier.requests.size() == requestsBefore);
          FUZZ_CHECK(notifier.responses.size() == responsesBefore);
          FUZZ_CHECK(notifier.published.size() == publishedBefore);
          FUZZ_CHECK(reporter->events.size() == clicks);
          const Reporter::Event& event = reporter->events.back();
          FUZZ_CHECK(event.category == "TessarinAppInstall" && event.action == "update-learn-more-click" &&
                     event.label.empty() && event.value == -1);
          break;
        }
        default: {  // an answer to one of the requests sent so far
          if (notifier.requests.empty()) break;
          const std::size_t which = input.ConsumeIntegralInRange<std::size_t>(0, notifier.requests.size() - 1);
          const UserCommandMessage request = notifier.requests[which].message;
          UserCommandMessage answer = fuzzedMessage(UNDEFINED, input);
          answer.setUserCommandType(request.getUserCommandType());
          answer.setId(request.getId());
          if (input.ConsumeBool()) answer.setValue("parentEventId", request.getValue("parentEventId"));
          if (request.getUserCommandType() == CHECK_FOR_UPDATE && input.ConsumeBool())
            answer.setValue("checkforupdatestatus", input.PickValueInArray(kStatuses));
          UserCommandHandler callback = notifier.requests[which].callback;
          callback(answer);
          FUZZ_CHECK(notifier.requests.size() == requestsBefore);
          const std::size_t answered = notifier.responses.size() - responsesBefore;
          const std::size_t announced = notifier.published.size() - publishedBefore;
          if (request.getUserCommandType() == GUI_SHOW_INSTALL_PROMPT) {
            FUZZ_CHECK(answered == 1 && announced == 0);
            const UserCommandMessage& response = notifier.responses.back();
            FUZZ_CHECK(response.getUserCommandType() == SHOW_INSTALL_PROMPT);
            FUZZ_CHECK(response.getId() == answer.getValue("parentEventId"));
            FUZZ_CHECK(response.getPayloadMap() == answer.getPayloadMap());
            FUZZ_CHECK(response.getPayload() == answer.getPayload());
          } else {
            FUZZ_CHECK(request.getUserCommandType() == CHECK_FOR_UPDATE);
            const std::string status = answer.getValue("checkforupdatestatus");
            if (status == "updateavailable") {
              FUZZ_CHECK(answered == 0 && announced == 1);
              FUZZ_CHECK(notifier.published.back().getUserCommandType() == GUI_TRAY_CHECK_FOR_UPDATE_EVENT);
              FUZZ_CHECK(notifier.published.back().getPayloadMap().empty());
            } else {
              FUZZ_CHECK(answered == 1 && announced == 0);
              const UserCommandMessage& response = notifier.responses.back();
              const bool latest = status == "latest";
              FUZZ_CHECK(response.getUserCommandType() == (latest ? GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE : UPDATE_APP_ERROR));
              FUZZ_CHECK(response.getId() == answer.getValue("parentEventId"));
              FUZZ_CHECK(response.getValue("displayWarningIcon") == (latest ? "false" : "true"));
              FUZZ_CHECK(response.getValue("checkforupdatestatus") == status);
              FUZZ_CHECK(response.getValue("releaseNotesUrl") == answer.getValue("releaseNotesUrl"));
              FUZZ_CHECK(response.getValue("releaseNotesTextKey") == "Release Notes");
            }
          }
          break;
        }
      }
    }
    FUZZ_CHECK(reportersMade == (clicks > 0 ? 1 : 0));
    FUZZ_CHECK(reporter->other == 0);
    adapter.unsubscribeAll();
    FUZZ_CHECK(notifier.subscriptions.empty());
  }
  ServiceContainer::clear();
  return 0;
}
