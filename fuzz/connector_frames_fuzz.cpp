// Frames that reach a connector's dispatcher from the transfer client: the text is read as JSON and
// handed to the handler of its "type", whose converter reads the record as the user process's link
// does. Every failure must end inside the dispatcher (one trace line); a handler runs only for a
// frame whose "type" names it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/value.h>

#include "modules/JsonConverter.h"
#include "modules/WSConnectorMessageDispatcher.h"

namespace {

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
    if (!frame.isObject() || !frame["type"].isString() || frame["type"].asString() != type) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDispatcher dispatcher;
  dispatcher.onMessage(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
