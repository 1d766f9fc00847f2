/*
 * Turns the configuration document into one map entry per provider name. parse reads the text and
 * passes the result to load, which files the entries in a local map, gives each the shared session
 * id and encryption info, and only then replaces the member map.
 */
#include "messaging/ServiceConfigSet.h"

#include <stdexcept>
#include <utility>

#include "config/JsonValueHelper.h"
#include "logging/Logger.h"
#include "messaging/GenerateUuidString.h"

namespace MessagingService {

void ServiceConfigSet::parse(const std::string& text) {
  Json::Value root;
  if (!JsonValueHelper::parseText(text, root, false)) {
    // The reader leaves whatever it read before the fault; a cut document must not become a provider.
    const auto log = logger::get_logger("ServiceConfigSet");
    if (log->is_enabled(logger::warning)) log->warning("messaging service config \"****\" is not JSON; it names no provider");
    // Null is a root that load accepts, so the old entries are replaced by an empty set rather
    // than kept.
    root = Json::Value();
  }
  load(root);
}

void ServiceConfigSet::load(const Json::Value& root) {
  if (!root.isObject() && !root.isNull())
    throw std::invalid_argument("Invalid messaging service config - no root JSON object");

  std::map<std::string, std::shared_ptr<ServiceConfig>> configs;
  // A root naming "pubnub" with an array of "pubnub" and "websocket" ends as two entries: the
  // array's "pubnub" takes the place of the root's.
  auto file = [&configs](const Json::Value& providerObject) {
    auto config = std::make_shared<ServiceConfig>(providerObject);
    const std::string name = config->getProvider();
    configs[name] = std::move(config);
  };
  if (JsonValueHelper::findMember(root, "provider")) file(root);
  if (const Json::Value* providers = JsonValueHelper::findMember(root, "providers")) {
    if (providers->isArray())
      for (const Json::Value& element : *providers) file(element);
  }

  std::string sessionId;
  if (const Json::Value* given = JsonValueHelper::findMember(root, "sessionid")) {
    if (given->isArray() || given->isObject())
      throw std::invalid_argument("Invalid messaging service config - \"sessionid\" is not a text");
    // JsonCpp writes a number or boolean as text here, so 7 becomes "7"; an empty text stays empty
    // and gets no random id.
    sessionId = given->asString();
  } else {
    // Made once, before the loop, so that all providers of one document share the same id.
    sessionId = generateUuidString();
  }
  const Json::Value* info = JsonValueHelper::findMember(root, "encryptionInfo");
  const Json::Value encryptionInfo = info ? *info : Json::Value();

  for (auto& entry : configs) {
    entry.second->setSessionId(sessionId);
    entry.second->setEncryptionInfo(encryptionInfo);
  }
  configs_ = std::move(configs);
}

// The caller shares ownership, so an entry it holds outlives a later load.
std::shared_ptr<ServiceConfig> ServiceConfigSet::find(const std::string& provider) const {
  const auto found = configs_.find(provider);
  return found == configs_.end() ? nullptr : found->second;
}

}  // namespace MessagingService
