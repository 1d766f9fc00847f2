/*
 * Creates the test CA and its store folder once, in a function-local static, which C++ initialises
 * a single time even when several threads call first.
 */
#include "tests/support/ProcessTestRoot.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "tests/support/TempFolder.h"

namespace {

struct ProcessTrust {
  ProcessTrust() {
    ::mkdir(stores.file("ROOT").c_str(), 0700);
    stores.write("ROOT/test-root.pem", root.certificatePem);
  }
  TempFolder stores;
  TestCertificate root = makeTestCertificate("Tessarin Test CA", nullptr, "", true);
};

}  // namespace

const TestCertificate& processTestRoot() {
  static ProcessTrust instance;
  ::setenv("TESSARIN_CERT_STORES", instance.stores.path().c_str(), 1);
  return instance.root;
}
