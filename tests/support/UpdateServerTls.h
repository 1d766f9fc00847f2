#pragma once
// The test CA and the update stand-in's certificate, one pair for the whole test program: the
// certificate stores are read once per process, so every fixture's update server must chain to the
// CA that the first one put there.

#include "tests/support/TestCertificate.h"

inline const TestCertificate& updateTestCa() {
  static const TestCertificate made = makeTestCertificate("Tessarin Test CA", nullptr, "", true);
  return made;
}

inline const TestCertificate& updateServerCertificate() {
  static const TestCertificate made = makeTestCertificate("127.0.0.1", &updateTestCa(), "IP:127.0.0.1");
  return made;
}
