#pragma once
// The messaging service's configuration for the pub/sub fuzz targets: a service address nothing is
// sent to (the targets' HTTP clients are stand-ins), and the secrets a target looks for in its log.

#include <memory>
#include <string>

#include "messaging/PubNubConfig.h"

namespace fuzz {

inline std::shared_ptr<messaging::pub_nub_config> pubNubConfig(const std::string& subscribeKey,
                                                               const std::string& authKey) {
  auto c = std::make_shared<messaging::pub_nub_config>();
  c->service_url = "127.0.0.1:9";
  c->pub_key = "pub-c-public";
  c->sub_key = subscribeKey;
  c->channel = "c1";
  c->auth_key = authKey;
  c->uuid = "client-1";
  return c;
}

}  // namespace fuzz
