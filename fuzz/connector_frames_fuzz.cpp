// Frames that reach a connector's dispatcher from the transfer client: the text is read as JSON and
// handed to the handler of its "type", whose converter reads the record as the user process's link
// does.
//
// Properties:
// - a frame whose "type" names a handler runs that handler once, and only that one; every other frame
//   (not JSON, no "type", an unknown type, a handler that fails) ends in the dispatcher with exactly
//   one trace line "Failed to handle websocket message: ...", and nothing escapes it;
// - every log line is one line, and a frame that does not parse is described by its length and the
//   place of the error, never shown.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"
#include "modules/JsonConverter.h"
#include "modules/WSConnectorMessageDispatcher.h"

namespace {

std::vector<std::string> g_lines;
std::string g_ran;  // the types whose handler ran for this frame

class FuzzDispatcher : public WSConnectorMessageDispatcher {
 public:
  FuzzDispatcher() {
    registerHandler("session_event", [](Json::Value& frame) {
      expect(frame, "session_event");
      JsonConverter<SessionEvent>().parse(frame);
    });
    registerHandler("system_status", [](Json::Value& frame) {
      expect(frame, "system_status");
      JsonConverter<SystemStatusEvent>().parse(frame);
    });
    registerHandler("transfer_event", [](Json::Value& frame) {
      expect(frame, "transfer_event");
      JsonConverter<AppTransferEvent>().parse(frame);
    });
    registerHandler("transfer_progress_event", [](Json::Value& frame) {
      expect(frame, "transfer_progress_event");
      JsonConverter<AppTransferProgressEvent>().parse(frame);
    });
  }
  ~FuzzDispatcher() override { stop(); }
  bool sendJson(const Json::Value&) override { return true; }

 private:
  static void expect(const Json::Value& frame, const char* type) {
    FUZZ_CHECK(frame.isObject() && frame["type"].isString() && frame["type"].asString() == type);
    FUZZ_CHECK(g_ran.empty());
    g_ran = type;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::get_logger("WSConnectorMessageDispatcher")->set_level(logger::trace);
  logger::set_line_callback([](logger::level, const std::string& line) { g_lines.push_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDispatcher dispatcher;
  const std::string text(reinterpret_cast<const char*>(data), size);
  g_lines.clear();
  g_ran.clear();
  dispatcher.onMessage(text);

  Json::Value frame;
  const bool parsed = JsonValueHelper::parseText(text, frame, false);
  const bool named = parsed && frame.isObject() && frame["type"].isString() &&
                     (frame["type"].asString() == "session_event" || frame["type"].asString() == "system_status" ||
                      frame["type"].asString() == "transfer_event" ||
                      frame["type"].asString() == "transfer_progress_event");
  if (named) FUZZ_CHECK(g_ran == frame["type"].asString());
  else FUZZ_CHECK(g_ran.empty());
  std::size_t failures = 0;
  for (const std::string& line : g_lines) {
    FUZZ_CHECK(line.substr(0, line.size() - 1).find_first_of("\r\n") == std::string::npos);
    // The logger's tag is the line's first bracket (a frame's text may hold the same words later).
    const std::size_t tag = line.find('[');
    if (tag == std::string::npos || line.compare(tag, 30, "[WSConnectorMessageDispatcher-") != 0) continue;
    FUZZ_CHECK(line.find("Failed to handle websocket message: ") != std::string::npos);
    if (!parsed) FUZZ_CHECK(line.size() < 200);
    ++failures;
  }
  // A handler that ran may still have failed in its converter: then one line too.
  FUZZ_CHECK(named ? failures <= 1 : failures == 1);
  return 0;
}
