// Frames that reach the watchdog's dispatcher from the transfer client. Properties: nothing escapes the
// dispatcher; text that is not a JSON object with a "type" reaches no callback; the quit callback runs
// only for a "system_status" frame whose "status" is the text "shut_down"; the transfer event handler
// gets only records of "transfer_event" frames, of categories 1 to 4; the command channel gets a
// request only from an "rmtcmd" frame and a response only from an "rmtresp" frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "common/FilePath.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzCmdChannel.h"
#include "fuzz/FuzzSupport.h"
#include "portal/TransferEventMapper.h"
#include "watchdog/WSWatchdogMessageDispatcher.h"

namespace {

struct Calls {
  int quits = 0;
  int events = 0;
  int requests = 0;
  int responses = 0;
};

Calls calls;

class CountingHandler : public TransferEventMapper {
 public:
  void handleEvent(EventPtr event) override {
    FUZZ_CHECK(event != nullptr);
    const std::int32_t category = event->getEventCategory();
    FUZZ_CHECK(category >= AppTransferEventIdentifier::STATUS && category <= AppTransferEventIdentifier::METADATA);
    ++calls.events;
  }
};

WSWatchdogMessageDispatcher& dispatcher() {
  static WSWatchdogMessageDispatcher* made = [] {
    auto* link = new WSWatchdogMessageDispatcher(fileops::FilePath(fuzz::Scratch::get().file("app")));
    link->setQuitCallback([] { ++calls.quits; });
    link->setTransferEventHandler(std::make_shared<CountingHandler>());
    auto channel = std::make_shared<fuzz::CheckingCmdChannel>();
    channel->onRequest = [](const CommandRequest&) { ++calls.requests; };
    channel->onResponse = [](const CommandResponse&) { ++calls.responses; };
    link->setCommandChannel(channel);
    return link;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  calls = Calls();
  dispatcher().onMessage(text);

  Json::Value frame;
  const bool framed = JsonValueHelper::parseText(text, frame, false) && frame.isObject() && frame.isMember("type");
  const std::string type = framed && frame["type"].isString() ? frame["type"].asString() : std::string();
  const bool shutDown = framed && frame["status"].isString() && frame["status"].asString() == "shut_down";
  FUZZ_CHECK(calls.quits == 0 || (type == "system_status" && shutDown));
  FUZZ_CHECK(calls.events == 0 || type == "transfer_event");
  FUZZ_CHECK(calls.requests == 0 || type == "rmtcmd");
  FUZZ_CHECK(calls.responses == 0 || type == "rmtresp");
  FUZZ_CHECK(calls.quits + calls.events + calls.requests + calls.responses <= 1);
  return 0;
}
