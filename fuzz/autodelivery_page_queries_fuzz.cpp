// The web page's messages to the auto-delivery module ("autodeliveryfolderselect" and
// "getautodeliveryinfo") with any bytes in every field, with and without a stored token. Checks that
// nothing throws; that the folder choice reaches the user interface as exactly one "Auto Delivery
// folder select" whose payload reads back to the request's six fields byte for byte; that the state
// query gets exactly one reply when no token is stored (addressed to the request: its session,
// originator and message id, type "response", context "getautodeliveryinfo", content
// {"autodeliveryinfo":{"autoDeliveryIds":[],"configured":"false","machineid":...},"error":null,
// "status":"success"}) and none while a stored token is still being checked; and that the page's
// messages make no portal call and publish nothing else.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "autodelivery/AutoDeliveryAdapter.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "modules/base/ServiceContainer.h"
#include "portal/TransferEventDelegator.h"
#include "tests/autodelivery/MemoryTokens.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/autodelivery/ScriptedPortal.h"
#include "tests/messaging/FakeSessionMessaging.h"
#include "tests/support/RecordingEventNotifier.h"

namespace {

MessagingService::SessionMessage message(FuzzedDataProvider& input, const char* context) {
  MessagingService::SessionMessage made;
  made.context = context;
  made.type = input.ConsumeRandomLengthString(16);
  made.originator = input.ConsumeRandomLengthString(32);
  made.messageid = input.ConsumeRandomLengthString(32);
  made.session = input.ConsumeRandomLengthString(32);
  made.content = input.ConsumeRandomLengthString(256);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    logger::get_logger("AutoDeliveryAdapter")->set_level(logger::debug);
    fuzz::LogLines::get();
    return true;
  }();
  (void)ready;
  FuzzedDataProvider input(data, size);
  const bool tokenStored = input.ConsumeBool();
  const MessagingService::SessionMessage folderSelect = message(input, "autodeliveryfolderselect");
  const MessagingService::SessionMessage query = message(input, "getautodeliveryinfo");

  // A stored token's retries are refused, as by a stopping scheduler: none piles up across inputs.
  static RecordingTaskScheduler& scheduler = [] () -> RecordingTaskScheduler& {
    auto* made = new RecordingTaskScheduler;
    made->refuse(true);
    return *made;
  }();
  static TransferEventDelegator& delegator = *new TransferEventDelegator;
  MemoryTokens config;
  if (tokenStored) config.tokens["ad-1"] = "stored-token";
  ScriptedPortal portal;  // the stored token's check finds no portal: it stays being checked
  RecordingEventNotifier notifier;
  FakeSessionMessaging provider;
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  ServiceContainer::registerInstance<IPLRestClient>(&portal);
  ServiceContainer::registerInstance<TaskScheduler>(&scheduler);
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  ServiceContainer::registerInstance<ISessionMessaging>(&provider);
  ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator);
  fuzz::LogLines::get().clear();
  std::size_t portalCalls = 0;
  {
    AutoDeliveryAdapter adapter;
    ServiceContainer::registerInstance<AutoDeliveryAdapter>(&adapter);
    adapter.start();
    adapter.waitForStoredTokenPass();
    portalCalls = portal.calls().size();
    FUZZ_CHECK(provider.deliver(folderSelect));
    FUZZ_CHECK(provider.deliver(query));
    adapter.stop();
  }  // the replies already queued are sent before the module goes
  ServiceContainer::unregister<AutoDeliveryAdapter>();

  FUZZ_CHECK(portal.calls().size() == portalCalls);
  std::vector<UserCommandMessage> asked;
  for (const UserCommandMessage& command : notifier.messages()) {
    const UserCommandType type = command.getUserCommandType();
    if (type == AUTO_DELIVERY_FOLDER_SELECT) asked.push_back(command);
    FUZZ_CHECK(type == AUTO_DELIVERY_FOLDER_SELECT || type == SUBSCRIPTION_INVALID);
  }
  FUZZ_CHECK(asked.size() == 1);
  const MessagingService::SessionMessage back(asked[0]);
  FUZZ_CHECK(back.context == folderSelect.context && back.type == folderSelect.type);
  FUZZ_CHECK(back.originator == folderSelect.originator && back.messageid == folderSelect.messageid);
  FUZZ_CHECK(back.session == folderSelect.session && back.content == folderSelect.content);

  const std::vector<MessagingService::SessionMessage> replies = provider.published();
  FUZZ_CHECK(replies.size() == (tokenStored ? 0u : 1u));
  for (const MessagingService::SessionMessage& reply : replies) {
    FUZZ_CHECK(reply.type == "response" && reply.context == "getautodeliveryinfo");
    FUZZ_CHECK(reply.session == query.session && reply.originator == query.originator &&
               reply.messageid == query.messageid);
    Json::Value content;
    FUZZ_CHECK(JsonValueHelper::parseText(reply.content, content, false) && content.isObject());
    FUZZ_CHECK(content["status"] == "success" && content["error"].isNull());
    const Json::Value& info = content["autodeliveryinfo"];
    FUZZ_CHECK(info["configured"] == "false");
    FUZZ_CHECK(info["autoDeliveryIds"].isArray() && info["autoDeliveryIds"].empty());
    FUZZ_CHECK(info["machineid"].isString());
  }

  ServiceContainer::clear();
  return 0;
}
