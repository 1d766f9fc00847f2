#pragma once
// The process's one test root: a CA made on first use, in a certificate store folder (its ROOT store)
// that TESSARIN_CERT_STORES names from then on (set again on every call, in case a test changed it).
//
// The client's trust store is read from the certificate stores once per process, as the product
// reads the user's stores once; a CA made per test would be trusted only in the process's first test.
// So every test of a process that reaches a loopback TLS server through that shared store has its
// server certificate issued by this root.
//
//   TestCertificate server = makeTestCertificate("127.0.0.1", &processTestRoot(), "IP:127.0.0.1");

#include "tests/support/TestCertificate.h"

const TestCertificate& processTestRoot();
