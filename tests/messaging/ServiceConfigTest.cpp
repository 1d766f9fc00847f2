/*
 * Checks how messaging configuration JSON becomes usable settings, in two stages. A
 * ServiceConfigSet parses page text into entries found by provider name, and each entry answers
 * through ServiceConfig getters that fall back to defaults. The providerinfo object is then
 * converted by pub_nub_config::fromProviderInfo, which is strict: a bad value throws instead of
 * falling back. Most tests are tables of input text and expected result, and stream the input or
 * case name so that a failure shows which row broke.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/PubNubConfig.h"
#include "messaging/ServiceConfigSet.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"

using MessagingService::ServiceConfig;
using MessagingService::ServiceConfigSet;
using messaging::pub_nub_config;

namespace {

// Matches a whole lowercase version 4 UUID: the third group must start with 4 and the fourth with
// 8, 9, a or b.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Starts from a fresh set on each call, so nothing from an earlier case can leak into the next. An
// exception from parse passes through to the test.
ServiceConfigSet loaded(const std::string& text) {
  ServiceConfigSet set;
  set.parse(text);
  return set;
}

// Keeps a missing entry apart from an entry with missing channels: no entry gives "none", while an
// entry with only pubchannel "p" gives "p/".
std::string channelsOf(const ServiceConfigSet& set, const std::string& provider) {
  const auto config = set.find(provider);
  return config ? config->getPubChannel() + "/" + config->getSubChannel() : "none";
}

}  // namespace

// An entry without a provider name is filed under the empty string, which is why each case also
// looks up "". Malformed or truncated text must leave the set empty without throwing; the
// truncated case shows that members read before the cut are not kept.
TEST(ServiceConfigSet, FilesEachProviderObjectUnderItsName) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> pubnubWebsocketAndEmpty;  // channelsOf each provider name
  } cases[] = {
      {"single form", R"({"provider":"pubnub","pubchannel":"p","subchannel":"s","providerinfo":{}})", {"p/s", "none", "none"}},
      {"array form",
       R"({"providers":[{"provider":"pubnub","pubchannel":"p"},{"provider":"websocket","subchannel":"w"}]})",
       {"p/", "/w", "none"}},
      {"both forms, the array wins",
       R"({"provider":"pubnub","pubchannel":"root","providers":[{"provider":"pubnub","pubchannel":"array"}]})",
       {"array/", "none", "none"}},
      {"a later entry replaces", R"({"providers":[{"provider":"pubnub","pubchannel":"1"},{"provider":"pubnub","pubchannel":"2"}]})",
       {"2/", "none", "none"}},
      {"no provider name", R"({"providers":[{"pubchannel":"x"}]})", {"none", "none", "x/"}},
      {"providers null", R"({"providers":null})", {"none", "none", "none"}},
      {"providers an object", R"({"providers":{"provider":"pubnub"}})", {"none", "none", "none"}},
      {"null root", "null", {"none", "none", "none"}},
      {"comments", "/* page */ {\"provider\":\"pubnub\", // here\n \"pubchannel\":\"c\"}", {"c/", "none", "none"}},
      {"not JSON", "provider pubnub", {"none", "none", "none"}},
      {"a document cut short", R"({"provider":"pubnub","pubchannel":"p","providerinfo":{"serviceurl":"h")",
       {"none", "none", "none"}},
  };
  for (const auto& c : cases) {
    const ServiceConfigSet set = loaded(c.text);
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces.
    EXPECT_EQ((std::vector<std::string>{channelsOf(set, "pubnub"), channelsOf(set, "websocket"), channelsOf(set, "")}),
              c.pubnubWebsocketAndEmpty)
        << c.name;
  }
}

TEST(ServiceConfigSet, ARootThatIsNoObjectIsRefusedAndTheSetKept) {
  ServiceConfigSet set;
  set.parse(R"({"provider":"pubnub"})");
  // The last text does have an object as its root; it is refused because its sessionid is an
  // object.
  for (const char* text : {"[1]", "\"text\"", "5", "true", R"({"provider":"pubnub","sessionid":{"a":1}})"}) {
    EXPECT_THROW(set.parse(text), std::invalid_argument) << text;
    EXPECT_TRUE(set.find("pubnub")) << text;
  }
  try {
    set.parse("[]");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid messaging service config - no root JSON object");
  }
}

// The session id belongs to the load, not to the provider: both entries of one load share an id,
// and parsing the same text again yields a different one unless the page supplies its own.
TEST(ServiceConfigSet, EveryEntryCarriesTheSessionIdGivenOrOneFreshPerLoad) {
  const std::string text = R"({"providers":[{"provider":"pubnub"},{"provider":"websocket"}]})";
  const ServiceConfigSet first = loaded(text), second = loaded(text);
  const std::string id = first.find("pubnub")->getSessionId();
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_EQ(first.find("websocket")->getSessionId(), id);
  EXPECT_NE(second.find("pubnub")->getSessionId(), id);

  EXPECT_EQ(loaded(R"({"provider":"pubnub","sessionid":"s-42"})").find("pubnub")->getSessionId(), "s-42");
}

// "NONE" and non-string entries are passed over while a key is present, so
// [5,"NONE","AES-256-CBC"] with key "k" selects the third. When nothing usable with a key is
// found, the last name offered is reported with an empty key, as ["A","B"] gives "B". A mode list
// that is not an array counts as absent, and the provider's own mode and key stand when the shared
// information offers only "NONE".
TEST(ServiceConfigSet, TheFirstOfferedModeWithAKeyWins) {
  const struct {
    const char* info;
    const char* providerOwn;  // the provider object's own encryption members
    const char* mode;
    const char* key;
  } cases[] = {
      {R"({"encryptionMode":["NONE","AES-256-CBC"],"symmetricKey":"k"})", "", "AES-256-CBC", "k"},
      {R"({"encryptionMode":["AES-256-CBC","OTHER"],"symmetricKey":"k"})", "", "AES-256-CBC", "k"},
      {R"({"encryptionMode":[5,"NONE","AES-256-CBC"],"symmetricKey":"k"})", "", "AES-256-CBC", "k"},
      {R"({"encryptionMode":["NONE"],"symmetricKey":"k"})", "", "NONE", ""},
      {R"({"encryptionMode":"AES-256-CBC","symmetricKey":"k"})", "", "NONE", ""},
      {R"({"encryptionMode":["A","B"]})", "", "B", ""},
      {R"({"encryptionMode":null,"symmetricKey":"k"})", "", "NONE", ""},
      {R"({"encryptionMode":["NONE"]})", R"(,"encryptionMode":"OWN","symmetricKey":"own")", "OWN", "own"},
      {"null", "", "NONE", ""},
  };
  for (const auto& c : cases) {
    // The providerOwn text brings its own leading comma, so an empty one still leaves valid JSON.
    const std::string text = std::string(R"({"provider":"pubnub")") + c.providerOwn + R"(,"encryptionInfo":)" + c.info + "}";
    // The temporary set is gone after this statement, so the result of find must stay valid
    // without it.
    const auto config = loaded(text).find("pubnub");
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(config->getEncryptionMode(), c.mode) << text;
    EXPECT_EQ(config->getSymmetricKey(), c.key) << text;
  }
}

TEST(ServiceConfig, GettersGiveTheirDefaultsForAbsentOrMistypedMembers) {
  LineCapture capture;
  // The mistyped-member lines are expected at warning level, so the level is lowered here and put
  // back to error below, before the remaining checks.
  logger::get_logger("JsonValueHelper")->set_level(logger::warning);
  const ServiceConfig config(jsonOf(R"({"provider":7,"pubtoken":1234567,"subtoken":"t","symmetricKey":{"k":"secret-key"}})"));
  EXPECT_EQ(config.getProvider(), "");
  EXPECT_EQ(config.getPubChannel(), "");
  EXPECT_EQ(config.getPubToken(), "");
  EXPECT_EQ(config.getSubToken(), "t");
  EXPECT_EQ(config.getSymmetricKey(), "");
  EXPECT_EQ(config.getEncryptionMode(), "NONE");
  EXPECT_TRUE(capture.hasLineContaining("for key \"provider\""));
  EXPECT_TRUE(capture.hasLineContaining("for key \"pubtoken\""));
  // The log may name the offending key but must not show its value, since tokens and keys pass
  // through these getters.
  EXPECT_FALSE(capture.hasLineContaining("1234567"));
  EXPECT_FALSE(capture.hasLineContaining("secret-key"));
  logger::get_logger("JsonValueHelper")->set_level(logger::error);

  // No providerinfo: null with the error line, and the websocket's default split size.
  capture.clear();
  EXPECT_TRUE(config.getProviderInfo().isNull());
  EXPECT_TRUE(capture.hasLineEndingWith("Cannot get \"providerinfo\" due to invalid json format"));
  EXPECT_EQ(config.getMaxSize(), 500u);
  EXPECT_EQ(ServiceConfig(jsonOf(R"({"providerinfo":{"maxsize":30000}})")).getMaxSize(), 30000u);
  EXPECT_EQ(ServiceConfig(jsonOf(R"({"providerinfo":{"maxsize":"abc"}})")).getMaxSize(), 500u);
  // Even a root that is a plain number gives the default instead of throwing.
  EXPECT_EQ(ServiceConfig(jsonOf("5")).getProvider(), "");
}

TEST(PubNubConfig, ReadsProviderInfoWithTheJsonLibrarysConversions) {
  const pub_nub_config full = pub_nub_config::fromProviderInfo(jsonOf(
      R"({"serviceurl":"ps.example.net","pubkey":"pub","subkey":"sub","usessl":true,"maxsize":32000,"heartbeat":60,"appversion":"2.1"})"));
  EXPECT_EQ(full.service_url, "ps.example.net");
  EXPECT_EQ(full.pub_key, "pub");
  EXPECT_EQ(full.sub_key, "sub");
  EXPECT_TRUE(full.use_ssl);
  EXPECT_EQ(full.max_size, 32000);
  EXPECT_EQ(full.heartbeat, 60);
  EXPECT_EQ(full.app_version, "2.1");
  EXPECT_EQ(full.signature, "0");
  // These fields have no source in providerinfo, so the caller has to fill them in afterwards.
  EXPECT_TRUE(full.channel.empty() && full.auth_key.empty() && full.encryption_mode.empty() && full.symmetric_key.empty());
  EXPECT_TRUE(std::regex_match(full.uuid, kUuid));

  const pub_nub_config least = pub_nub_config::fromProviderInfo(jsonOf(R"({"serviceurl":"h","pubkey":12})"));
  EXPECT_EQ(least.pub_key, "12");
  EXPECT_FALSE(least.use_ssl);
  EXPECT_EQ(least.heartbeat, -1);
  // The cast makes the check independent of the field's signedness: an absent maxsize is stored
  // with all 32 bits set, which reads as 4294967295 unsigned.
  EXPECT_EQ(static_cast<std::uint32_t>(least.max_size), 4294967295u);
  EXPECT_EQ(least.app_version, "0.0.0");

  // Each value fails a conversion: a negative or non-numeric size, a heartbeat of 2^32 that
  // exceeds 32 bits, and an array. These surface as Json::Exception, whereas a root of the wrong
  // kind gives std::invalid_argument.
  for (const char* bad : {R"({"serviceurl":"h","maxsize":-1})", R"({"serviceurl":"h","maxsize":"abc"})",
                          R"({"serviceurl":"h","heartbeat":4294967296})", R"({"serviceurl":"h","heartbeat":[]})"}) {
    EXPECT_THROW(pub_nub_config::fromProviderInfo(jsonOf(bad)), Json::Exception) << bad;
  }
  EXPECT_THROW(pub_nub_config::fromProviderInfo(jsonOf("[]")), std::invalid_argument);
}

TEST(PubNubConfig, ServiceUrlMustBeAHostWithAnOptionalPort) {
  // An IPv6 address needs its brackets, which keep its own colons apart from the one before the
  // port.
  for (const char* host : {"ps.example.net", "ps.example.net:443", "10.0.0.5", "10.0.0.5:8080", "[::1]", "[::1]:8080",
                           "localhost:65535"}) {
    Json::Value info(Json::objectValue);
    info["serviceurl"] = host;
    EXPECT_EQ(pub_nub_config::fromProviderInfo(info).service_url, host);
  }
  // Ports must lie in 1 to 65535, hence "host:0" and "host:65536". The explicit length 5 keeps the
  // embedded NUL; without it the string would end at "ho" and be a valid host.
  const std::string refused[] = {"",         "https://ps.example.net", "ps.example.net/v2", "host?x=1", "host#f",
                                 "user@host", "ho st",                 "host\t",            "host\n",   std::string("ho\0st", 5),
                                 "host\x7f",  "host:",                 "host:0",            "host:65536", "host:8o",
                                 ":80",       "a:1:2",                 "[::1",              "[]:80",    "[::1]x"};
  for (const std::string& host : refused) {
    Json::Value info(Json::objectValue);
    info["serviceurl"] = host;
    // Caught by hand because the message is checked too: it must name the member at fault.
    try {
      pub_nub_config::fromProviderInfo(info);
      ADD_FAILURE() << "accepted: " << host;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("\"serviceurl\""), std::string::npos) << e.what();
    }
  }
  // Absent (also a null providerinfo) is empty, and refused the same way.
  EXPECT_THROW(pub_nub_config::fromProviderInfo(Json::Value()), std::invalid_argument);
  EXPECT_THROW(pub_nub_config::fromProviderInfo(jsonOf(R"({"pubkey":"p"})")), std::invalid_argument);
}

// Copy construction draws a new uuid and assignment keeps the target's own, so two configurations
// share an identity only if the uuid is set explicitly.
TEST(PubNubConfig, EveryCopyHasAClientIdentityOfItsOwn) {
  pub_nub_config original = pub_nub_config::fromProviderInfo(jsonOf(R"({"serviceurl":"h","pubkey":"p","heartbeat":30})"));
  original.channel = "c";
  original.auth_key = "a";
  const pub_nub_config copy(original);
  EXPECT_NE(copy.uuid, original.uuid);
  EXPECT_TRUE(std::regex_match(copy.uuid, kUuid));
  // This is copy construction as well, so the uuid has to be overwritten by hand on the next line.
  pub_nub_config same = copy;
  same.uuid = original.uuid;
  EXPECT_EQ(same.service_url + same.pub_key + same.channel + same.auth_key + std::to_string(same.heartbeat),
            original.service_url + original.pub_key + original.channel + original.auth_key +
                std::to_string(original.heartbeat));

  pub_nub_config assigned;
  // Saved before the assignment, as it could not be told afterwards whether the uuid had changed.
  const std::string own = assigned.uuid;
  assigned = original;
  EXPECT_EQ(assigned.uuid, own);
  EXPECT_EQ(assigned.channel, "c");
}
