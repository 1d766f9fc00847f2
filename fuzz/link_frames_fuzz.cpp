// Frames that reach the local link's readers from a peer: every converter reads the same text (as the
// frame handlers do, after the JSON reader), and whatever one reads, writing it and reading it back
// gives the same record. A member of a kind the JSON library will not convert throws its exception to
// the caller, which drops the frame; any other failure is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <json/reader.h>
#include <json/value.h>

#include "modules/JsonConverter.h"
#include "modules/WSConnectionValidator.h"

namespace {

template <typename Read> void guarded(Read read) {
  try {
    read();
  } catch (const Json::Exception&) {
  }
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  guarded([&] {
    const auto command = JsonConverter<AgentCommand>().parseText(text);
    if (!command) return;
    Json::Value frame(Json::objectValue);
    JsonConverter<AgentCommand>().format(command, frame);
    const auto again = JsonConverter<AgentCommand>().parse(frame);
    check(again && again->getCommand() == command->getCommand() &&
          again->getSessionId() == command->getSessionId() && again->getParams() == command->getParams());
  });

  Json::Value value;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    guarded([&] {
      const auto event = JsonConverter<SessionEvent>().parse(value);
      if (!event) return;
      Json::Value frame(Json::objectValue);
      JsonConverter<SessionEvent>().format(*event, frame);
      const auto again = JsonConverter<SessionEvent>().parse(frame);
      check(again && again->getState() == event->getState() && again->getSessionId() == event->getSessionId());
    });
    guarded([&] {
      const auto event = JsonConverter<SystemStatusEvent>().parse(value);
      if (!event) return;
      check(!event->getStatus().empty());
      Json::Value frame(Json::objectValue);
      JsonConverter<SystemStatusEvent>().format(*event, frame);
      const auto again = JsonConverter<SystemStatusEvent>().parse(frame);
      check(again && again->getStatus() == event->getStatus());
    });
    guarded([&] {
      const auto event = JsonConverter<AppTransferEvent>().parse(value);
      if (!event) return;
      Json::Value frame(Json::objectValue);
      JsonConverter<AppTransferEvent>().format(event, frame);
      const auto again = JsonConverter<AppTransferEvent>().parse(frame);
      check(again && again->getEventCategory() == event->getEventCategory() && again->getCode() == event->getCode() &&
            again->getStatus() == event->getStatus());
    });
    guarded([&] {
      const auto event = JsonConverter<AppTransferProgressEvent>().parse(value);
      if (!event) return;
      Json::Value frame(Json::objectValue);
      JsonConverter<AppTransferProgressEvent>().format(event, frame);
      const auto again = JsonConverter<AppTransferProgressEvent>().parse(frame);
      check(again && again->getBytesTransferred() == event->getBytesTransferred() &&
            again->getPercentComplete() == event->getPercentComplete());
    });
  }

  // A peer address as text: parses to the same address after writing, or is refused.
  if (size < 64) {
    try {
      const auto address = WSConnectionValidator::parseAddress(text);
      check(WSConnectionValidator::parseAddress(WSConnectionValidator::addressText(address)) == address);
    } catch (const std::system_error&) {
    }
  }
  return 0;
}
