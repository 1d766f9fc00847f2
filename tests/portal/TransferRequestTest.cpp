/*
 * Checks how transfer requests combine the JSON a sender supplies with two configured numbers, the
 * MTU and the statistics period. A request is built from a JSON text and a settings store, fixes
 * its own members during construction, and is then inspected through its JSON root and its
 * getters. The store is either passed in or looked up in the ServiceContainer, which is shared
 * state, so the test that registers one also removes it. Later calls such as
 * refreshProgressThrottle read or rewrite members of the same root.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "config/JsonConfig.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiTransferRequest.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/TransferRequest.h"

namespace {

const std::string kMtu = TransferRequest::MTU_SIZE;
const std::string kProvider = "com.tessarin.interactivetransfer.engine.messaging_provider";

// The two settings the requests read; no file.
struct Settings : JsonConfig {
  Settings(std::uint16_t mtu, std::uint16_t period) : JsonConfig(fileops::FilePath()), mtu(mtu), period(period) {}
  std::uint16_t getUdpIpMtuSize() const override { return mtu; }
  std::uint16_t getStatisticPeriodSecs() const override { return period; }
  std::uint16_t mtu;
  std::uint16_t period;
};

// Const access matters here: JsonCpp's const operator[] yields null for a missing key, while the
// non-const one would add the member and spoil the isMember checks.
const Json::Value& root(const TransferConfigProperties& request) { return request.getRoot(); }

TEST(ApiTransferRequest, SetsItsTypeAndThrottleOverWhatThePageSent) {
  const Settings settings(0, 3);
  const ApiTransferRequest request("orig-1", "sess-1",
                                   "{\"transferType\":\"AutoDelivery\",\"progressThrottle\":\"99\",\"originator\":\"orig-1\","
                                   "\"transferConfig\":{\"com.tessarin.interactivetransfer.engine.jsId\":\"job-7\"}}",
                                   settings);
  EXPECT_EQ(root(request)["transferType"], "API");
  EXPECT_EQ(root(request)["progressThrottle"], "3");
  EXPECT_EQ(root(request)["originator"], "orig-1");
  EXPECT_EQ(request.getOriginator(), "orig-1");
  EXPECT_EQ(request.getSessionId(), "sess-1");
  EXPECT_EQ(request.getJsId(), "job-7");
}

TEST(ApiTransferRequest, ThrottleFollowsTheConfiguration) {
  // Not const, because the period changes after construction; a request that had copied 5 would
  // fail the second check.
  Settings settings(0, 5);
  ApiTransferRequest request("o", "s", "{}", settings);
  EXPECT_EQ(root(request)["progressThrottle"], "5");
  settings.period = 65535;
  request.refreshProgressThrottle();
  EXPECT_EQ(root(request)["progressThrottle"], "65535");
}

TEST(ApiTransferRequest, TheJobIdIsTheOneTheRequestWasMadeWith) {
  const Settings settings(0, 3);
  ApiTransferRequest request("o", "s", "{\"transferConfig\":{\"" + std::string(ApiTransferRequest::JS_ID) + "\":\"job-1\"}}",
                             settings);
  // The id is captured at construction, so changing the property afterwards leaves getJsId at
  // job-1.
  request.setConfigProperty(ApiTransferRequest::JS_ID, "job-2");
  EXPECT_EQ(request.getJsId(), "job-1");
  EXPECT_EQ(ApiTransferRequest("o", "s", "{}", settings).getJsId(), "");
}

TEST(TransferRequest, TheConfiguredMtuOverridesTheSendersUnlessItIsZero) {
  struct Case {
    std::uint16_t mtu;
    const char* content;
    Json::Value expected;  // the MTU member; null when absent
  };
  const std::string page = "{\"transferConfig\":{\"" + kMtu + "\":\"1200\"}}";
  // MTU 0 means "not configured": the sender's 1200 stays, and nothing is added when it sent none.
  // With 1400 the sender's 1200 is replaced. The last row has no transferConfig at all, so it must
  // be created to hold 65535, the largest uint16_t.
  const Case cases[] = {
      {0, "{\"transferConfig\":{}}", Json::Value()},
      {0, page.c_str(), "1200"},
      {1400, "{\"transferConfig\":{}}", "1400"},
      {1400, page.c_str(), "1400"},
      {65535, "{}", "65535"},
  };
  for (const Case& c : cases) {
    const Settings settings(c.mtu, 3);
    const ApiTransferRequest api("o", "s", c.content, settings);
    const AutoDeliveryTransferRequest delivery(c.content, settings);
    for (const TransferRequest* request : {static_cast<const TransferRequest*>(&api),
                                           static_cast<const TransferRequest*>(&delivery)}) {
      // An absent member falls back to a null value, which equals the expected null; a stored
      // string would not.
      EXPECT_EQ(root(*request)["transferConfig"].get(kMtu, Json::Value()), c.expected) << c.mtu << " " << c.content;
      EXPECT_EQ(request->getConfigProperty(kMtu), c.expected.isNull() ? "" : c.expected.asString());
    }
  }
}

TEST(TransferRequest, ContentThatIsNotJsonGetsATransferConfigOnlyFromTheMtu) {
  const Settings withMtu(1400, 3);
  const ApiTransferRequest request("o", "s", "not json", withMtu);
  // Comparing the whole object proves that the MTU is its sole member.
  Json::Value expected(Json::objectValue);
  expected[kMtu] = "1400";
  EXPECT_EQ(root(request)["transferConfig"], expected);
  EXPECT_EQ(root(request)["transferType"], "API");

  const Settings withoutMtu(0, 3);
  EXPECT_FALSE(root(ApiTransferRequest("o", "s", "not json", withoutMtu)).isMember("transferConfig"));
}

TEST(AutoDeliveryTransferRequest, SetsTheWatchedFolderDefaults) {
  Settings settings(0, 3);
  AutoDeliveryTransferRequest request(
      "{\"transferType\":\"API\",\"controls\":\"none\",\"progressThrottle\":\"1\",\"transferConfig\":{\"" + kProvider +
          "\":\"PubNub\",\"other\":\"kept\"}}",
      settings);
  // The sender's values for these members lose: none becomes compare, and throttle 1 becomes 10
  // although the configured period is 3. Unrelated properties survive.
  EXPECT_EQ(root(request)["controls"], "compare");
  EXPECT_EQ(root(request)["transferType"], "AutoDelivery");
  EXPECT_EQ(root(request)["progressThrottle"], "10");
  EXPECT_EQ(request.getMessagingProvider(), "AutoDelivery");
  EXPECT_EQ(request.getConfigProperty("other"), "kept");

  request.setProperty("progressThrottle", "2");
  // Refreshing puts back the fixed 10, not the configured period.
  request.refreshProgressThrottle();
  EXPECT_EQ(root(request)["progressThrottle"], "10");

  EXPECT_FALSE(root(request).isMember("plId"));
  request.setPlId("pl-42");
  EXPECT_EQ(request.getPlId(), "pl-42");
  EXPECT_EQ(root(request)["plId"], "pl-42");

  EXPECT_FALSE(request.hasFolderAccessError());
  request.setFolderAccessError(true);
  EXPECT_TRUE(request.hasFolderAccessError());
}

TEST(TransferRequest, ManifestAndFirstFileId) {
  TransferRequest request("{\"files\":[{\"fileId\":\"f-1\"},{\"fileId\":\"f-2\"}]}");
  EXPECT_EQ(request.getFirstFileId(), "f-1");
  request.setManifest("");
  EXPECT_FALSE(root(request).isMember("manifest"));
  request.setManifest("/m/1.json");
  EXPECT_EQ(root(request)["manifest"], "/m/1.json");
  request.refreshProgressThrottle();  // nothing for a plain request
  EXPECT_FALSE(root(request).isMember("progressThrottle"));

  // Wrong shapes yield an empty id instead of an exception: no list, an empty list, an object in
  // place of the list, a string entry, a numeric id, an entry without an id, and an array as root.
  for (const char* content : {"{}", "{\"files\":[]}", "{\"files\":{\"fileId\":\"x\"}}", "{\"files\":[\"x\"]}",
                              "{\"files\":[{\"fileId\":7}]}", "{\"files\":[{}]}", "[]"})
    EXPECT_EQ(TransferRequest(content).getFirstFileId(), "") << content;
}

TEST(TransferRequest, WithoutAGivenStoreTheRegisteredOneIsRead) {
  Settings settings(1500, 7);
  ServiceContainer::registerInstance<IJsonConfig>(&settings);
  const ApiTransferRequest api("o", "s", "{}");
  const AutoDeliveryTransferRequest delivery("{}");
  // Removed before the checks, which still pass because the values were written into the requests
  // at construction. It also leaves the container empty for the throwing cases below.
  ServiceContainer::unregister<IJsonConfig>();
  EXPECT_EQ(root(api)["progressThrottle"], "7");
  EXPECT_EQ(api.getConfigProperty(kMtu), "1500");
  EXPECT_EQ(delivery.getConfigProperty(kMtu), "1500");

  EXPECT_THROW(ApiTransferRequest("o", "s", "{}"), std::out_of_range);
  // A plain request reads no setting until it needs one.
  TransferRequest plain("{}");
  EXPECT_THROW(plain.applyMtu(), std::out_of_range);
}

}  // namespace
