#pragma once
// A self-signed RSA-2048 certificate for "localhost" and its key, as PEM texts: the server identity of
// the benchmark's TLS peers, so that every path negotiates ECDHE-RSA-AES256-GCM-SHA384 as the transfer
// server's RSA certificate does.

#include <string>

namespace bench {

struct RsaCertificate {
  std::string certificatePem;
  std::string keyPem;
};

RsaCertificate makeRsaCertificate();

}  // namespace bench
