// The page's messaging configuration document.
//
// Input: the configuration text (the decoded payload of an interactive request, or a page's
// acknowledgement).
//
// Properties:
// - parsing any text either fills the set or throws std::invalid_argument, and then leaves the set as
//   it was (one entry filed beforehand);
// - no getter of an entry throws, and every entry carries the same session id;
// - the PubNub settings made from an entry's "providerinfo" either come out with a service address of
//   a host and an optional port only (nothing that could lead a request elsewhere), or fail with
//   std::invalid_argument or the JSON library's conversion error; a copy differs only in its identity.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "fuzz/FuzzSupport.h"
#include "messaging/PubNubConfig.h"
#include "messaging/ServiceConfigSet.h"

namespace {

void checkPubNub(const MessagingService::ServiceConfig& config) {
  messaging::pub_nub_config made;
  try {
    made = messaging::pub_nub_config::fromProviderInfo(config.getProviderInfo());
  } catch (const std::invalid_argument&) {
    return;
  } catch (const Json::Exception&) {
    return;
  }
  FUZZ_CHECK(!made.service_url.empty());
  for (char c : made.service_url) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7F && c != ' ' && c != '/' && c != '?' && c != '#' && c != '@');
  }
  const messaging::pub_nub_config copy(made);
  FUZZ_CHECK(copy.uuid != made.uuid);
  FUZZ_CHECK(copy.service_url == made.service_url && copy.pub_key == made.pub_key && copy.sub_key == made.sub_key &&
             copy.max_size == made.max_size && copy.heartbeat == made.heartbeat && copy.use_ssl == made.use_ssl &&
             copy.app_version == made.app_version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MessagingService::ServiceConfigSet set;
  set.parse(R"({"provider":"before"})");
  try {
    set.parse(text);
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(set.size() == 1 && set.find("before"));
    return 0;
  }

  std::string sessionId;
  bool first = true;
  for (const char* name : {"pubnub", "websocket", "", "before"}) {
    const auto config = set.find(name);
    if (!config) continue;
    FUZZ_CHECK(config->getProvider() == name);
    config->getPubChannel();
    config->getSubChannel();
    config->getPubToken();
    config->getSubToken();
    config->getEncryptionMode();
    config->getSymmetricKey();
    config->getMaxSize();
    if (!first) FUZZ_CHECK(config->getSessionId() == sessionId);
    sessionId = config->getSessionId();
    first = false;
    checkPubNub(*config);
  }
  return 0;
}
