#pragma once
// MessagingService::ServiceConfig: the settings of one messaging provider ("pubnub" or "websocket")
// from the page's messaging configuration, read through typed getters with defaults. Made from one
// provider object (a copy is kept); shared by the configuration set, the channel creator and the
// sessions. Not locked: filled on one thread, only read once the channels are built.
//
// Members of a provider object: "provider", "pubchannel", "subchannel", "pubtoken", "subtoken" (texts,
// default empty), "providerinfo" (object), "encryptionMode" (default "NONE") and "symmetricKey"
// (default empty; normally both written by setEncryptionInfo). A member of the wrong kind gives the
// default and the JsonValueHelper warning, which shows no token or key.

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "config/JsonValueHelper.h"

namespace logger {
class logger;
}

namespace MessagingService {

class ServiceConfig {
 public:
  explicit ServiceConfig(const Json::Value& providerObject);
  virtual ~ServiceConfig() = default;

  virtual std::string getPubChannel() const;
  virtual std::string getSubChannel() const;
  virtual std::string getPubToken() const;
  virtual std::string getSubToken() const;
  virtual std::string getProvider() const;
  // A copy of "providerinfo"; null, with the error line "Cannot get \"providerinfo\" due to invalid
  // json format", when the object has none.
  virtual Json::Value getProviderInfo() const;
  // From the root's "encryptionInfo" {"encryptionMode": [modes in the page's order], "symmetricKey":
  // text}: the first mode other than "NONE" (strings only) becomes "encryptionMode", and the key is
  // copied with it, when the info has one; without a key every such mode is written in turn, so the
  // last one stays, keyless. Nothing happens unless "encryptionMode" is an array (or null).
  virtual void setEncryptionInfo(const Json::Value& info);
  virtual std::string getEncryptionMode() const;
  virtual std::string getSymmetricKey() const;
  // "maxsize" of "providerinfo" as an unsigned number, 500 when absent or not one.
  virtual std::uint64_t getMaxSize() const;
  virtual std::string getSessionId() const;
  virtual void setSessionId(const std::string& sessionId);

 private:
  Json::Value json_;
  std::string sessionId_;
  std::shared_ptr<logger::logger> log_;
  JsonValueHelper values_;
};

}  // namespace MessagingService
