// The portal's replies about a watched-folder subscription (the user information of a token check,
// the portal subscription of a configuration read) and a subscription carried in a user command's
// payload. Checks that a reply never throws and leaves a defined state (an e-mail address only from a
// JSON object; a portal subscription that is complete or wholly empty, whose JSON text reads back to
// itself, whose folder the portal may name), and that a payload either comes back key for key (the
// direction only when it is "UPLOAD" or "DOWNLOAD", the interval as its unsigned 32-bit number) or is
// refused with the errors of a bad interval only.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/JsonValueHelper.h"
#include "fuzz/FuzzSupport.h"
#include "logging/Logger.h"
#include "platform/RuntimeErrors.h"
#include "portal/PLUserSubscription.h"

namespace {

const char* const kPayloadKeys[] = {"token",     "emailAddress", "autoDeliveryId", "portalID",          "portalUrl",
                                    "portalFolder", "memberFolderPath", "folder",   "transferDirection", "transferFrequency"};

bool textsEmpty(const PLPortalSubscription& p) {
  return p.getFolder().empty() && p.getPortalID().empty() && p.getPortalFolder().empty() &&
         p.getMemberFolderPath().empty() && p.getTransferDirection().empty() && p.getPortalUrl().empty();
}

void checkReplies(const std::string& body) {
  Json::Value oracle;
  const bool object = JsonValueHelper::parseText(body, oracle, false) && oracle.isObject();

  PLUserSubscription user;
  user.setEmailAddress("before@example.com");
  user.parseUserInfo(body);
  if (!object) FUZZ_CHECK(user.getEmailAddress().empty());
  if (object && oracle.isMember("emailAddress") && oracle["emailAddress"].isString())
    FUZZ_CHECK(user.getEmailAddress() == oracle["emailAddress"].asString());

  user.parsePortalSubscription(body);
  const PLPortalSubscription& portal = *user.getPortalSubscription();
  const bool complete = portal.validate();
  FUZZ_CHECK(complete || textsEmpty(portal));
  const std::string text = user.getPortalSubscriptionJson();
  FUZZ_CHECK(text.empty() != complete);
  if (complete) {
    Json::Value again;
    FUZZ_CHECK(JsonValueHelper::parseText(text, again, false));
    FUZZ_CHECK(PLPortalSubscription(again).toJson() == text);
    FUZZ_CHECK(PLPortalSubscription::isAllowedFolder(portal.getFolder()));
    FUZZ_CHECK(portal.getTransferDirection() != PLPortalSubscription::DOWNLOAD ||
               PLPortalSubscription::isAllowedDownloadFolder(portal.getFolder()));
  }
}

void checkPayload(FuzzedDataProvider& input) {
  UserCommandMessage message;
  for (const char* key : kPayloadKeys)
    if (input.ConsumeBool()) message.setValue(key, input.ConsumeRandomLengthString(64));
  const std::string frequency = message.getValue("transferFrequency");
  bool refused = false;
  std::uint32_t expectedFrequency = PLPortalSubscription::DEFAULT_TRANSFER_FREQUENCY;
  try {
    if (!frequency.empty()) {
      const long long number = platform::stoll(frequency);
      if (number < 0 || number > 4294967295LL) throw std::out_of_range("interval");
      expectedFrequency = static_cast<std::uint32_t>(number);
    }
  } catch (const std::invalid_argument&) {
    refused = true;
  } catch (const std::out_of_range&) {
    refused = true;
  }
  try {
    const PLUserSubscription user(message);
    FUZZ_CHECK(!refused);
    const UserCommandMessage::PayloadMap out = user.toUserCommandMessage(SUBSCRIPTION_VALID).getPayloadMap();
    FUZZ_CHECK(out.size() == 10);
    for (const char* key : kPayloadKeys) {
      const std::string sent = message.getValue(key);
      const std::string back = out.at(key);
      if (std::string(key) == "transferDirection")
        FUZZ_CHECK(back == ((sent == "UPLOAD" || sent == "DOWNLOAD") ? sent : std::string()));
      else if (std::string(key) == "transferFrequency")
        FUZZ_CHECK(back == std::to_string(expectedFrequency));
      else
        FUZZ_CHECK(back == sent);
    }
    const Json::Value json = user.toJson();
    FUZZ_CHECK(json.size() == 2 && json["emailAddress"] == user.getEmailAddress() &&
               json["autoDeliveryId"] == user.getAutoDeliveryId());
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(refused);
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(refused);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::get_logger("PLUserSubscription")->set_level(logger::error);
    logger::get_logger("PLPortalSubscription")->set_level(logger::error);
    logger::set_line_callback([](logger::level, const std::string&) {});
    return true;
  }();
  (void)quiet;
  checkReplies(std::string(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  checkPayload(input);
  return 0;
}
