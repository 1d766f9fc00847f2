#pragma once
// SSLUtils: the certificate question of the update service: how many whole days a certificate has
// left. Virtual, so that a test may answer for it; no state.

#include <string>

class SSLUtils {
 public:
  virtual ~SSLUtils() = default;

  // The whole days from now until the end of validity of the first certificate in `pemText`,
  // negative once it has expired. Throws std::runtime_error, naming the failing step, for a text
  // without a readable certificate.
  virtual long getDaysUntilExpiry(const std::string& pemText);
};
