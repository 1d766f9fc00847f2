// The portal's replies to the two calls that start a watched-folder transfer: the transfer
// configuration reply and the transfer id reply. Checks that neither parser throws, and:
// - configuration: a reply that is not a JSON object gives no request; a request comes only from an
//   object whose "result" is "SUCCESS" (then marked to generate a manifest and given the direction's
//   properties) or whose "resultCode" is "no.folder.access" (then deferred, no direction properties);
// - transfer id: a reply that is not a non-empty JSON object gives no id; an id comes only from an
//   object whose "result" reads as "SUCCESS", and is the text of its "transferId".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLTransferConfigRestCall.h"
#include "portal/PLTransferIdRestCall.h"
#include "portal/PLUserSubscription.h"

namespace {

// The configuration call without a direction: it sends nothing and counts the direction properties
// it is asked to apply.
class ConfigCall : public PLTransferConfigRestCall {
 public:
  using PLTransferConfigRestCall::PLTransferConfigRestCall;
  RestRequest makeRequest() override { return RestRequest(); }
  void applyDirectionProperties(AutoDeliveryTransferRequest&) override { ++applied; }
  int applied = 0;
};

// The text of value as the reply's reader gives it; false when it has none (an array or an object).
bool textOf(const Json::Value& value, std::string& out) {
  try {
    out = value.asString();
    return true;
  } catch (const Json::Exception&) {
    return false;
  }
}

bool isString(const Json::Value& reply, const char* key, const char* expected) {
  return reply.isMember(key) && reply[key].isString() && reply[key].asString() == expected;
}

void checkConfigReply(const std::string& body, const Json::Value& oracle, bool object) {
  const auto subscription = std::make_shared<PLUserSubscription>();
  ConfigCall call(subscription);
  const std::shared_ptr<AutoDeliveryTransferRequest> request = call.parseResponse(body);
  if (!object) {
    FUZZ_CHECK(!request && call.applied == 0);
    return;
  }
  const bool success = isString(oracle, "result", "SUCCESS");
  const bool deferred = !success && isString(oracle, "resultCode", PLTransferConfigRestCall::NO_FOLDER_ACCESS);
  FUZZ_CHECK(static_cast<bool>(request) == (success || deferred));
  if (!request) {
    FUZZ_CHECK(call.applied == 0);
    return;
  }
  FUZZ_CHECK(request->hasFolderAccessError() == deferred);
  FUZZ_CHECK(call.applied == (success ? 1 : 0));
  if (success) FUZZ_CHECK(request->isGenerateManifest());
}

void checkIdReply(const std::string& body, const Json::Value& oracle, bool object) {
  const auto subscription = std::make_shared<PLUserSubscription>();
  PLTransferIdRestCall call(subscription);
  const std::string id = call.parseResponse(body);
  if (!object || oracle.empty()) {
    FUZZ_CHECK(id.empty());
    return;
  }
  std::string result;
  const bool succeeded = oracle.isMember("result") && textOf(oracle["result"], result) && result == "SUCCESS";
  if (!succeeded) {
    FUZZ_CHECK(id.empty());
    return;
  }
  std::string expected;
  if (!oracle.isMember("transferId") || !textOf(oracle["transferId"], expected)) expected.clear();
  FUZZ_CHECK(id == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::get_logger("PLTransferConfigRestCall")->set_level(logger::error);
    logger::get_logger("PLTransferIdRestCall")->set_level(logger::error);
    logger::set_line_callback([](logger::level, const std::string&) {});
    // A request made from a reply reads the settings; an unloaded configuration gives the defaults and
    // touches no file.
    static JsonConfig settings(fileops::FilePath("unused-settings.json"));
    ServiceContainer::registerInstance<IJsonConfig>(&settings);
    return true;
  }();
  (void)quiet;
  const std::string body(reinterpret_cast<const char*>(data), size);
  Json::Value oracle;
  const bool object = JsonValueHelper::parseText(body, oracle, false) && oracle.isObject();
  checkConfigReply(body, oracle, object);
  checkIdReply(body, oracle, object);
  return 0;
}
