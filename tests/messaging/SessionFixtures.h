#pragma once
// Fixtures of the messaging session tests: the page's messaging configurations (a browser session's
// handshake information, a PubNub configuration aimed at the stand-in), the page's side of the
// encryption, page requests, and a record of what the handlers of a session received.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "http/Proxy.h"
#include "http/ProxyService.h"
#include "messaging/Message.h"
#include "messaging/MessageDecryptor.h"
#include "messaging/MessageEncryptor.h"
#include "messaging/MessageTransformer.h"
#include "messaging/SessionMessage.h"
#include "tests/messaging/EncryptStack.h"
#include "tests/support/Collector.h"

namespace session_test {

// The tokens of the PubNub configurations below; no log line may show them, nor the key.
constexpr const char* kPubToken = "pub-token-7c1";
constexpr const char* kSubToken = "sub-token-9d4";

inline Json::Value modes(const std::vector<std::string>& names) {
  Json::Value list(Json::arrayValue);
  for (const auto& name : names) list.append(name);
  return list;
}

inline Json::Value encryptionInfo(const std::vector<std::string>& modeNames, const std::string& key) {
  Json::Value info(Json::objectValue);
  info["encryptionMode"] = modes(modeNames);
  info["symmetricKey"] = key;
  return info;
}

// A browser connection's handshake information: the page's acknowledgement (provider "websocket")
// with the "encryptionInfo" of its second acknowledgement.
inline Json::Value browserInfo(const std::string& sessionId, const std::vector<std::string>& modeNames = {"AES-256-CBC"},
                               const std::string& key = kKey32, const std::string& provider = "websocket") {
  Json::Value info(Json::objectValue);
  info["provider"] = provider;
  info["sessionid"] = sessionId;
  info["apiversion"] = "1.6";
  info["providerinfo"] = Json::Value(Json::objectValue);
  info["encryptionInfo"] = encryptionInfo(modeNames, key);
  return info;
}

// A PubNub configuration on the stand-in: publishing on "p" with kPubToken, listening on "s" with
// kSubToken; without a session id when `sessionId` is empty.
inline Json::Value pubNubConfig(const std::string& serviceUrl, const std::string& sessionId,
                                const std::vector<std::string>& modeNames = {"AES-256-CBC"},
                                const std::string& key = kKey32) {
  Json::Value provider(Json::objectValue);
  provider["provider"] = "pubnub";
  provider["pubchannel"] = "p";
  provider["subchannel"] = "s";
  provider["pubtoken"] = kPubToken;
  provider["subtoken"] = kSubToken;
  Json::Value& info = provider["providerinfo"];
  info["serviceurl"] = serviceUrl;
  info["pubkey"] = "pk";
  info["subkey"] = "sk";
  info["usessl"] = false;
  Json::Value root(Json::objectValue);
  if (!sessionId.empty()) root["sessionid"] = sessionId;
  root["providers"].append(provider);
  root["encryptionInfo"] = encryptionInfo(modeNames, key);
  return root;
}

inline std::string text(const Json::Value& value) { return JsonValueHelper::compactText(value); }

// A request of the page.
inline messaging::message pageRequest(const std::string& context, const std::string& content,
                                      const std::string& originator = "page-1", const std::string& messageId = "m-1") {
  messaging::message request;
  request.type = "request";
  request.context = context;
  request.content = content;
  request.originator = originator;
  request.messageid = messageId;
  return request;
}

// The page's side of AES-256-CBC with kKey32.
inline messaging::message encrypted(const messaging::message& plain, const std::string& key = kKey32) {
  messaging::message_encryptor encryptor(key);
  encryptor.set_mode(messaging::message_transformer::MODE_AES_256_CBC);
  return encryptor.apply(plain);
}
inline messaging::message decrypted(const messaging::message& sent, const std::string& key = kKey32) {
  messaging::message_decryptor decryptor(key);
  decryptor.set_mode(messaging::message_transformer::MODE_AES_256_CBC);
  return decryptor.apply(sent);
}

// The message a publish request carried, read back.
inline messaging::message published(const std::string& text) {
  Json::Value value;
  JsonValueHelper::parseText(text, value, false);
  messaging::message m;
  m.populate(value);
  return m;
}

// What a context handler received, with a wait for more.
class Received : public Collector<MessagingService::SessionMessage> {
 public:
  std::function<void(const MessagingService::SessionMessage&)> handler() {
    return [this](const MessagingService::SessionMessage& message) { add(message); };
  }
  std::vector<MessagingService::SessionMessage> get() const { return values(); }
};

// A proxy service that has detected the proxy at `url` (none for an empty url), without any setting.
class FixedProxyService : public ProxyService {
 public:
  explicit FixedProxyService(std::string url) : ProxyService(nullptr), url_(std::move(url)) {}
  std::shared_ptr<Proxy::Proxy> getProxy() override {
    if (url_.empty()) return nullptr;
    auto proxy = std::make_shared<Proxy::Proxy>();
    proxy->setKind(Proxy::Proxy::manual);
    proxy->setUrl(std::u16string(url_.begin(), url_.end()));
    return proxy;
  }

 private:
  const std::string url_;
};

}  // namespace session_test
