// The request URIs of the remote messaging service: one golden table of every kind, the encoded query
// values, the scheme rules; the message text a publish carries.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "messaging/Message.h"
#include "messaging/MultipartMessage.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubUri.h"

using namespace messaging;

namespace {

enum class Kind { subscribe, publish, heartbeat, leave };

std::string uriOf(Kind kind, const std::shared_ptr<const pub_nub_config>& config, const std::string& arg) {
  switch (kind) {
    case Kind::subscribe:
      return pub_nub_subscribe_uri(config, arg).text();
    case Kind::publish: {
      std::string out;
      pub_nub_publish_uri(config).write_message(out, arg);
      return out;
    }
    case Kind::heartbeat:
      return pub_nub_heartbeat_uri(config).text();
    case Kind::leave:
      return pub_nub_leave_uri(config).text();
  }
  return "";
}

// http to a loopback origin, channel c1, no token, version 3.2.1, heartbeat 10, keys pk and sk.
pub_nub_config base() {
  pub_nub_config config;
  config.service_url = "127.0.0.1:8080";
  config.pub_key = "pk";
  config.sub_key = "sk";
  config.channel = "c1";
  config.app_version = "3.2.1";
  config.heartbeat = 10;
  config.uuid = "u1";
  return config;
}

}  // namespace

TEST(PubNubUri, GoldenTable) {
  const std::string loop = "http://127.0.0.1:8080";
  const struct {
    const char* name;
    std::function<void(pub_nub_config&)> change;
    Kind kind;
    std::string arg;  // time token or message text
    std::string expected;
  } cases[] = {
      {"subscribe, first poll", nullptr, Kind::subscribe, "0",
       loop + "/subscribe/sk/c1,c1-pnpres/0/0?pnsdk=Tessarin-Cpp-3.2.1&heartbeat=10"},
      {"subscribe with a token", [](pub_nub_config& c) { c.auth_key = "tok"; }, Kind::subscribe, "0",
       loop + "/subscribe/sk/c1,c1-pnpres/0/0?pnsdk=Tessarin-Cpp-3.2.1&auth=tok&uuid=u1&heartbeat=10"},
      {"subscribe with an empty token segment", nullptr, Kind::subscribe, "",
       loop + "/subscribe/sk/c1,c1-pnpres/0/?pnsdk=Tessarin-Cpp-3.2.1&heartbeat=10"},
      {"subscribe with a reply's token", nullptr, Kind::subscribe, "16000000000000042",
       loop + "/subscribe/sk/c1,c1-pnpres/0/16000000000000042?pnsdk=Tessarin-Cpp-3.2.1&heartbeat=10"},
      {"query values are encoded", [](pub_nub_config& c) { c.auth_key = "a+b/c=d&e f"; c.uuid = "u+1"; c.app_version = "1.0 beta"; },
       Kind::subscribe, "0",
       loop + "/subscribe/sk/c1,c1-pnpres/0/0?pnsdk=Tessarin-Cpp-1.0%20beta&auth=a%2Bb%2Fc%3Dd%26e%20f&uuid=u%2B1&heartbeat=10"},
      {"no heartbeat configured", [](pub_nub_config& c) { c.heartbeat = static_cast<std::int32_t>(pub_nub_config::ALL_BITS); },
       Kind::subscribe, "0", loop + "/subscribe/sk/c1,c1-pnpres/0/0?pnsdk=Tessarin-Cpp-3.2.1&heartbeat=4294967295"},
      {"publish", nullptr, Kind::publish, R"({"a":"b c"})",
       loop + "/publish/pk/sk/0/c1/0/%7B%22a%22%3A%22b%20c%22%7D?pnsdk=Tessarin-Cpp-3.2.1"},
      {"publish outside ASCII", [](pub_nub_config& c) { c.auth_key = "t"; }, Kind::publish, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       loop + "/publish/pk/sk/0/c1/0/%C3%A9%E2%82%AC%F0%9F%98%80?pnsdk=Tessarin-Cpp-3.2.1&auth=t&uuid=u1"},
      {"publish of an empty key leaves an empty segment", [](pub_nub_config& c) { c.pub_key = ""; }, Kind::publish, "x",
       loop + "/publish//sk/0/c1/0/x?pnsdk=Tessarin-Cpp-3.2.1"},
      {"heartbeat", nullptr, Kind::heartbeat, "",
       loop + "/v2/presence/sub-key/sk/channel/c1/heartbeat?pnsdk=Tessarin-Cpp-3.2.1&heartbeat=10"},
      {"heartbeat without a configured heartbeat",
       [](pub_nub_config& c) { c.heartbeat = static_cast<std::int32_t>(pub_nub_config::ALL_BITS); c.auth_key = "t"; },
       Kind::heartbeat, "",
       loop + "/v2/presence/sub-key/sk/channel/c1/heartbeat?pnsdk=Tessarin-Cpp-3.2.1&auth=t&uuid=u1&heartbeat=4294967295"},
      {"leave has no heartbeat key", [](pub_nub_config& c) { c.auth_key = "t"; }, Kind::leave, "",
       loop + "/v2/presence/sub-key/sk/channel/c1/leave?pnsdk=Tessarin-Cpp-3.2.1&auth=t&uuid=u1"},
      {"https when asked for", [](pub_nub_config& c) { c.use_ssl = true; c.service_url = "origin.example"; }, Kind::leave, "",
       "https://origin.example/v2/presence/sub-key/sk/channel/c1/leave?pnsdk=Tessarin-Cpp-3.2.1"},
      {"https also to loopback when asked for", [](pub_nub_config& c) { c.use_ssl = true; }, Kind::leave, "",
       "https://127.0.0.1:8080/v2/presence/sub-key/sk/channel/c1/leave?pnsdk=Tessarin-Cpp-3.2.1"},
      {"plain http refused for another host", [](pub_nub_config& c) { c.service_url = "origin.example:81"; }, Kind::leave, "",
       "https://origin.example:81/v2/presence/sub-key/sk/channel/c1/leave?pnsdk=Tessarin-Cpp-3.2.1"},
  };
  for (const auto& c : cases) {
    pub_nub_config config = base();
    if (c.change) c.change(config);
    auto shared = std::make_shared<pub_nub_config>();
    *shared = config;
    shared->uuid = config.uuid;  // an assignment keeps the target's own identity
    EXPECT_EQ(uriOf(c.kind, shared, c.arg), c.expected) << c.name;
  }
}

// Plain http goes only to a loopback host; everything else is reached over https, and the channel is
// told so that it can warn.
TEST(PubNubUri, PlainHttpOnlyToLoopback) {
  const struct {
    const char* serviceUrl;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},         {"127.0.0.1:8080", true},     {"127.255.3.4:9", true},
      {"localhost", true},         {"LocalHost:81", true},       {"[::1]", true},
      {"[::1]:8080", true},        {"::1", true},                {"128.0.0.1", false},
      {"126.0.0.1:80", false},     {"127.0.0.1.evil.example", false}, {"localhost.evil.example", false},
      {"127.1", false},            {"127.0.0.256", false},       {"[::2]:80", false},
      {"origin.example", false},   {"10.0.0.1:80", false},       {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pub_nub_uri::is_loopback_host(c.serviceUrl), c.loopback) << c.serviceUrl;
    auto config = std::make_shared<pub_nub_config>(base());
    config->service_url = c.serviceUrl;
    config->use_ssl = false;
    EXPECT_EQ(pub_nub_uri::plain_http_refused(*config), !c.loopback) << c.serviceUrl;
    EXPECT_EQ(pub_nub_uri(config).base_url(), (c.loopback ? "http://" : "https://") + std::string(c.serviceUrl));
    config->use_ssl = true;
    EXPECT_FALSE(pub_nub_uri::plain_http_refused(*config)) << c.serviceUrl;
    EXPECT_EQ(pub_nub_uri(config).base_url(), "https://" + std::string(c.serviceUrl));
  }
}

// A publish carries the compact wire form without the writer's line break: a part keeps its content as
// a JSON string, a whole message writes it as JSON.
TEST(PubNubUri, MessageTextIsCompactWithoutTheFinalLineBreak) {
  multipart_message part;
  part.type = "response";
  part.context = "upload";
  part.messageid = "m1";
  part.originator = "tessarin-app";
  part.content = "{\"a\":";
  EXPECT_EQ(pub_nub_publish_uri::message_text(part),
            R"({"content":"{\"a\":","context":"upload","currentpart":1,"messageid":"m1","originator":"tessarin-app","totalparts":1,"type":"response"})");
  message whole;
  whole.content = "{\"b\": [1, 2]}";
  EXPECT_EQ(pub_nub_publish_uri::message_text(whole),
            R"({"content":{"b":[1,2]},"context":"","currentpart":1,"messageid":"","originator":"","totalparts":1,"type":""})");
}
