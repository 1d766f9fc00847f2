// Messages and message parts from the web page.
//
// The input opens with a text read as JSON and given to message::populate (and, as a user command's
// payload, to a session message): only the designed std::runtime_error may escape; to_json never
// fails; a message that populate filled (its texts well-formed UTF-8) comes back unchanged through the
// part form on the wire.
//
// The rest is a stream of parts for two assemblers sharing one small budget, with a clock that the
// input moves on. Whatever arrives: each assembler holds at most 64 messages, the bytes they hold are
// exactly what the budget has handed out and never more than its limit, a delivered message is never
// longer than the budget, and destroying the assemblers gives every byte back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"
#include "messaging/MessageAssembler.h"
#include "messaging/MultipartMessage.h"
#include "messaging/SessionMessage.h"
#include "modules/base/UserCommandMessage.h"
#include "platform/Utf16Codec.h"

namespace {

bool wellFormed(const messaging::message& m) {
  for (const std::string* text : {&m.originator, &m.messageid, &m.type, &m.context, &m.content})
    if (!platform::isWellFormedUtf8(*text)) return false;
  return true;
}

void checkMessage(const std::string& text) {
  Json::Value value;
  JsonValueHelper::parseText(text, value, false);
  messaging::message m;
  bool filled = false;
  try {
    m.populate(value);
    filled = true;
  } catch (const std::runtime_error&) {
  }
  const Json::Value whole = m.to_json();
  FUZZ_CHECK(whole.isObject());

  if (filled && wellFormed(m)) {
    const messaging::multipart_message part(m);
    Json::Value wire;
    FUZZ_CHECK(JsonValueHelper::parseText(JsonValueHelper::compactText(part.to_json()), wire, false));
    messaging::message back;
    back.populate(wire);
    FUZZ_CHECK(back.originator == m.originator && back.messageid == m.messageid && back.type == m.type &&
               back.context == m.context && back.content == m.content && back.currentpart == m.currentpart &&
               back.totalparts == m.totalparts);
  }

  UserCommandMessage command;
  command.setPayload(text);
  try {
    const MessagingService::SessionMessage answer(command);
    FUZZ_CHECK(answer.currentpart == 1 && answer.totalparts == 1);
  } catch (const std::runtime_error&) {
  }
}

std::int32_t partNumber(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int32_t>(-1, 12) : input.ConsumeIntegral<std::int32_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool levelSet = [] {
    logger::get_logger("message_assembler")->set_level(logger::warning);  // the drop lines are written
    return true;
  }();
  (void)levelSet;

  FuzzedDataProvider input(data, size);
  checkMessage(input.ConsumeRandomLengthString(4096));

  auto budget = std::make_shared<messaging::assembly_budget>(input.ConsumeIntegralInRange<std::size_t>(0, 64 * 1024));
  std::chrono::steady_clock::time_point now{};
  const messaging::assembly_settings settings{[&now] { return now; }, budget};
  {
    messaging::message_assembler first(settings), second(settings);
    const messaging::message_listener listener = [&budget](messaging::message& whole) {
      FUZZ_CHECK(whole.content.size() <= budget->limit());
    };
    while (input.remaining_bytes() > 0) {
      messaging::multipart_message part;
      part.messageid = std::to_string(input.ConsumeIntegralInRange<int>(0, 99));
      part.currentpart = partNumber(input);
      part.totalparts = partNumber(input);
      part.context = input.ConsumeBool() ? "upload" : "";
      part.content = input.ConsumeRandomLengthString(512);
      now += std::chrono::seconds(input.ConsumeIntegralInRange<int>(0, 120));
      (input.ConsumeBool() ? first : second).add_part(part, listener);

      FUZZ_CHECK(first.pending_count() <= messaging::message_assembler::MAX_PENDING_MESSAGES);
      FUZZ_CHECK(second.pending_count() <= messaging::message_assembler::MAX_PENDING_MESSAGES);
      FUZZ_CHECK(budget->held() <= budget->limit());
      FUZZ_CHECK(first.held_bytes() + second.held_bytes() == budget->held());
    }
  }
  FUZZ_CHECK(budget->held() == 0);
  return 0;
}
