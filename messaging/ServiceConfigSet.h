#pragma once
// MessagingService::ServiceConfigSet: the page's messaging configuration document, parsed: one
// ServiceConfig per messaging provider, by provider name in byte-wise ascending order. Not locked: filled
// and read on one thread.
//
// The document (a JSON object, comments allowed):
// - "provider": the single-provider form, the root itself is that provider's object;
// - "providers": an array of provider objects, read after the root's own entry (a later entry of a
//   name replaces an earlier one; an object without "provider" is filed under the empty name);
// - "sessionid": the session's id, given to every entry; absent, a fresh random UUID text;
// - "encryptionInfo": the encryption the page offers, given to every entry (ServiceConfig::
//   setEncryptionInfo).
//
// load(root) replaces the set's entries with the document's. A root that is neither an object nor
// null throws std::invalid_argument "Invalid messaging service config - no root JSON object", and a
// "sessionid" that is an array or object throws std::invalid_argument; the set then stays as it was.
// parse(text) loads the text's value; text that is not JSON (also a document cut short) names no
// provider: the set is left empty, with one warning line that shows nothing of the text (it holds
// tokens and the key).

#include <map>
#include <memory>
#include <string>

#include <json/value.h>

#include "messaging/ServiceConfig.h"

namespace MessagingService {

class ServiceConfigSet {
 public:
  static constexpr const char* PUBNUB = "pubnub";
  static constexpr const char* WEBSOCKET = "websocket";

  void parse(const std::string& text);
  void load(const Json::Value& root);
  // The entry of that provider, empty when there is none.
  std::shared_ptr<ServiceConfig> find(const std::string& provider) const;

  std::size_t size() const { return configs_.size(); }

 private:
  std::map<std::string, std::shared_ptr<ServiceConfig>> configs_;
};

}  // namespace MessagingService
