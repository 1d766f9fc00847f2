// The web page's watched-folder requests ("savetoken", "initautodelivery", "terminateautodelivery")
// with any content, against portal answers of any status and body. Checks that nothing throws and
// that only the designed answers go out: every reply is a response to the request (its session,
// originator, message id and context) whose content is the success text, the terminate reply, or a
// failure whose message is one of the designed texts or the portal's own body; one reply, two only for
// an "initautodelivery" whose first one is a success; a request whose content is no JSON object or
// whose "autoDeliveryId" is missing or not 1 to 128 of [A-Za-z0-9._-] (not starting with ".") is
// refused with nothing stored, removed, asked of the portal or published; tokens are stored only under
// such ids; the only user commands are 29, 30 and 35; and a saved token never reaches a log line.
#include <cstddef>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "autodelivery/AutoDeliveryInitBrowser.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageFormatter.h"
#include "portal/TransferEventDelegator.h"
#include "tests/autodelivery/MemoryTokens.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/autodelivery/ScriptedPortal.h"
#include "tests/messaging/FakeSessionMessaging.h"
#include "tests/support/RecordingEventNotifier.h"

namespace {

const char* const kContexts[] = {"savetoken", "initautodelivery", "terminateautodelivery"};

bool validId(const std::string& id) {
  static const std::regex pattern("[A-Za-z0-9._-]{1,128}");
  return std::regex_match(id, pattern) && id.front() != '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    logger::get_logger("AutoDeliveryInitBrowser")->set_level(logger::debug);
    fuzz::LogLines::get();
    return true;
  }();
  (void)ready;
  FuzzedDataProvider input(data, size);
  const std::string context = kContexts[input.ConsumeIntegralInRange<int>(0, 2)];
  const std::int32_t statuses[] = {200, 401, 404, 500, -1};
  const std::int32_t validateStatus = statuses[input.ConsumeIntegralInRange<int>(0, 4)];
  const std::int32_t readStatus = statuses[input.ConsumeIntegralInRange<int>(0, 4)];
  const std::string userInfo = input.ConsumeRandomLengthString(64);
  const std::string configuration = input.ConsumeRandomLengthString(128);
  const bool storedBefore = input.ConsumeBool();
  const std::string content = input.ConsumeRemainingBytesAsString();

  // The modules with threads of their own live across inputs; the browser handler schedules nothing and
  // registers no transfer.
  static RecordingTaskScheduler& scheduler = *new RecordingTaskScheduler;
  static TransferEventDelegator& delegator = *new TransferEventDelegator;
  MemoryTokens config;
  ScriptedPortal portal;
  RecordingEventNotifier notifier;
  FakeSessionMessaging provider;
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  ServiceContainer::registerInstance<IPLRestClient>(&portal);
  ServiceContainer::registerInstance<TaskScheduler>(&scheduler);
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  ServiceContainer::registerInstance<ISessionMessaging>(&provider);
  ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator);
  portal.setDefault(ScriptedPortal::VALIDATE, validateStatus, userInfo);
  portal.setDefault(ScriptedPortal::READ, readStatus, configuration);
  portal.setDefault(ScriptedPortal::INVALIDATE, 200);  // every revocation chain ends at once

  // The oracle's reading of the request.
  Json::Value parsed;
  const bool object = JsonValueHelper::parseText(content, parsed, false) && parsed.isObject();
  const Json::Value* idMember = object ? JsonValueHelper::findMember(parsed, "autoDeliveryId") : nullptr;
  const std::string id = idMember != nullptr && idMember->isString() ? idMember->asString() : std::string();
  const bool refused = !object || !validId(id);
  if (storedBefore && !id.empty()) config.tokens[id] = "stored-token";
  const std::map<std::string, std::string> tokensBefore = config.tokens;

  MessagingService::SessionMessage request;
  request.session = "s";
  request.originator = "o";
  request.messageid = "m";
  request.type = "request";
  request.context = context;
  request.content = content;
  fuzz::LogLines::get().clear();
  {
    AutoDeliveryInitBrowser browser;
    browser.subscribe();
    FUZZ_CHECK(provider.deliver(request));
    browser.unsubscribe();
  }

  const MessageFormatter formatter;
  const std::set<std::string> texts = {"Cannot read request body or no body present.",
                                       "Auto Delivery ID is empty. Expected {\"autoDeliveryId\": \"<UniqueId>\"}",
                                       "Auto Delivery ID is invalid.",
                                       "Token is empty.",
                                       "Cannot store the token.",
                                       "Cannot parse user email from validate token response.",
                                       "User subscription is invalid or incomplete",
                                       userInfo,
                                       configuration};
  std::set<std::string> answers = {formatter.formatGenericContent("success", "")};
  for (const std::string& text : texts) answers.insert(formatter.formatGenericContent("fail", text));
  answers.insert(formatter.formatTerminateAutoDeliveryResp(request, "false").content);

  const std::vector<MessagingService::SessionMessage> replies = provider.published();
  FUZZ_CHECK(!replies.empty());
  FUZZ_CHECK(replies.size() == 1 || (context == "initautodelivery" && replies.size() == 2 &&
                                     replies[0].content == formatter.formatGenericContent("success", "")));
  for (const MessagingService::SessionMessage& reply : replies) {
    FUZZ_CHECK(reply.type == "response" && reply.context == context);
    FUZZ_CHECK(reply.session == "s" && reply.originator == "o" && reply.messageid == "m");
    FUZZ_CHECK(answers.count(reply.content) == 1);
  }
  if (refused) {
    FUZZ_CHECK(config.tokens == tokensBefore);
    FUZZ_CHECK(portal.calls().empty());
    FUZZ_CHECK(notifier.messages().empty());
  }
  for (const auto& entry : config.tokens) FUZZ_CHECK(tokensBefore.count(entry.first) == 1 || validId(entry.first));
  FUZZ_CHECK(scheduler.tasks().empty());
  for (const UserCommandMessage& command : notifier.messages()) {
    const UserCommandType type = command.getUserCommandType();
    FUZZ_CHECK(type == SUBSCRIPTION_VALID || type == SUBSCRIPTION_INVALID || type == AUTO_DELIVERY_TERMINATE);
  }
  // A saved token that stands in the request once and cannot be mistaken for other text.
  const Json::Value* tokenMember = object ? JsonValueHelper::findMember(parsed, "token") : nullptr;
  if (context == "savetoken" && tokenMember != nullptr && tokenMember->isString()) {
    const std::string token = tokenMember->asString();
    static const std::regex plain("[A-Za-z0-9]{8,}");
    if (std::regex_match(token, plain) && content.find(token) == content.rfind(token))
      FUZZ_CHECK(!fuzz::LogLines::get().anyContains(token));
  }

  ServiceContainer::clear();
  return 0;
}
