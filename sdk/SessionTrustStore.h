#pragma once
// The trust anchors an engine session gets when the transfer configures no ca_certificate of its own:
// the system's store "ROOT" only. The user's stores ("MY", "CA", "TRUST") are never anchors for a
// transfer server. One store per process, loaded on first use under a spin flag and then only read;
// any thread may apply it.

#include <memory>

#include "http/OpensslTruststore.h"

namespace Plx {

class SessionTrustStore : public SSLhelper::openssl_truststore {
 public:
  SessionTrustStore();
  static std::shared_ptr<SSLhelper::openssl_truststore> shared();

 protected:
  void load() override;
};

}  // namespace Plx
