#pragma once
// The trust store read from the current user's system certificate stores "ROOT", "MY", "CA" and
// "TRUST" (see platform/CertificateStore.h for where they live), logging on "win_openssl_truststore".
//
// Use in a TLS client:  SSLhelper::win_openssl_truststore::shared()->apply(context);

#include <memory>

#include "http/OpensslTruststore.h"

namespace SSLhelper {

class win_openssl_truststore : public openssl_truststore {
 public:
  win_openssl_truststore();

  // The one store of the process, created on first use and kept until the process ends.
  static std::shared_ptr<openssl_truststore> shared();

 protected:
  void load() override;
};

}  // namespace SSLhelper
