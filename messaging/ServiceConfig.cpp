/*
 * Answers each getter from one kept JSON copy of a provider object, looked up afresh at each call,
 * so a value written by setEncryptionInfo shows in the next read. Encryption settings therefore
 * have to be set before the mode and key are read for use. The session id is the one setting held
 * beside the JSON, and it stays empty until setSessionId is called.
 */
#include "messaging/ServiceConfig.h"

#include "config/SecretMask.h"
#include "logging/Logger.h"

namespace MessagingService {

namespace {

constexpr const char* kEncryptionMode = "encryptionMode";
constexpr const char* kSymmetricKey = "symmetricKey";
constexpr const char* kProviderInfo = "providerinfo";

// Members whose values never reach a log line (the JsonValueHelper warnings).
bool isSecretMember(const std::string& name) {
  return name == "pubtoken" || name == "subtoken" || name == kSymmetricKey || name == "pubkey" || name == "subkey" ||
         config::isSecretKey(name);
}

}  // namespace

ServiceConfig::ServiceConfig(const Json::Value& providerObject)
    : json_(providerObject), log_(logger::get_logger("ServiceConfig")), values_(isSecretMember) {}

std::string ServiceConfig::getPubChannel() const { return values_.getString(json_, "pubchannel", ""); }
std::string ServiceConfig::getSubChannel() const { return values_.getString(json_, "subchannel", ""); }
std::string ServiceConfig::getPubToken() const { return values_.getString(json_, "pubtoken", ""); }
std::string ServiceConfig::getSubToken() const { return values_.getString(json_, "subtoken", ""); }
std::string ServiceConfig::getProvider() const { return values_.getString(json_, "provider", ""); }

// The caller gets a copy, so changing it does not reach `json_`.
Json::Value ServiceConfig::getProviderInfo() const {
  if (const Json::Value* info = JsonValueHelper::findMember(json_, kProviderInfo)) return *info;
  if (log_->is_enabled(logger::error)) log_->error("Cannot get \"providerinfo\" due to invalid json format");
  return Json::Value();
}

void ServiceConfig::setEncryptionInfo(const Json::Value& info) {
  const Json::Value* modes = JsonValueHelper::findMember(info, kEncryptionMode);
  if (!modes || !(modes->isArray() || modes->isNull())) return;
  // A null entry passes because JsonCpp turns null into an object at the first member write;
  // writing a named member to a text, number or array would fail instead.
  if (!json_.isObject() && !json_.isNull()) return;  // a provider entry that is no object keeps no settings
  const Json::Value* key = JsonValueHelper::findMember(info, kSymmetricKey);
  // For ["NONE", "A", "B"] with a key, "A" and the key are written and the loop ends; without a
  // key "A" is written, then "B" over it. A null list runs no round.
  for (const Json::Value& mode : *modes) {
    if (!mode.isString() || mode.asString() == "NONE") continue;
    json_[kEncryptionMode] = mode;
    // When the info brings no key, a "symmetricKey" already in the provider object is left as it
    // was.
    if (key) {
      json_[kSymmetricKey] = *key;
      break;
    }
  }
}

std::string ServiceConfig::getEncryptionMode() const { return values_.getString(json_, kEncryptionMode, "NONE"); }
std::string ServiceConfig::getSymmetricKey() const { return values_.getString(json_, kSymmetricKey, ""); }

// Each call copies the provider info again, and a missing one repeats the error line of
// getProviderInfo.
std::uint64_t ServiceConfig::getMaxSize() const { return values_.getUInt(getProviderInfo(), "maxsize", 500); }

std::string ServiceConfig::getSessionId() const { return sessionId_; }
void ServiceConfig::setSessionId(const std::string& sessionId) { sessionId_ = sessionId; }

}  // namespace MessagingService
