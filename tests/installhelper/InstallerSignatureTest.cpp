// The signature file beside the installer: one line of the update record's signature form, blanks and
// line ends around it allowed, nothing larger than a few kilobytes.
#include <gtest/gtest.h>

#include <string>

#include "installhelper/InstallerSignature.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestSigningKey.h"

namespace {

// Writes one installer, signs it with a fresh key, then puts each variant of signature content
// beside it and compares the verdict of isInstallerSigned with the table. The calls to
// signatureText at the end test the text rules alone, without file or key.
TEST(InstallerSignature, OnlyASignatureOfTheInstallersBytesWithTheKeyIsAccepted) {
  TempFolder folder;
  const TestSigningKey key;
  const std::string installer = folder.write("TessarinApp_Installer.exe", "#!/bin/sh\nexit 0\n");
  const std::string good = key.signFile(installer);
  const std::string pem = key.publicKeyPem();
  struct Case {
    const char* what;
    bool fileThere;
    std::string content;
    std::string keyPem;
    bool accepted;
  };
  // The size limit counts the raw file: a good signature plus kMaxSignatureFileSize blanks is
  // refused although trimming would leave it valid, while padding to exactly the limit passes. The
  // "inside" cases keep every signature character, so a reader that dropped inner whitespace would
  // wrongly accept them.
  const Case cases[] = {
      {"one line", true, good + "\n", pem, true},
      {"blanks and CRLF around it", true, " \t" + good + "\r\n\r\n", pem, true},
      {"no line end", true, good, pem, true},
      {"no signature file", false, "", pem, false},
      {"empty", true, "", pem, false},
      {"blanks only", true, " \r\n", pem, false},
      {"another key's", true, TestSigningKey().signFile(installer), pem, false},
      {"of other bytes", true, key.sign("#!/bin/sh\nexit 1\n"), pem, false},
      {"no key", true, good, "", false},
      {"larger than allowed", true, good + std::string(kMaxSignatureFileSize, ' '), pem, false},
      {"just within the size", true, good + std::string(kMaxSignatureFileSize - good.size(), '\n'), pem, true},
      {"a line break inside", true, good.substr(0, 40) + "\n" + good.substr(40) + "\n", pem, false},
      {"a blank inside", true, good.substr(0, 10) + " " + good.substr(10), pem, false},
      {"a tab inside", true, good.substr(0, 1) + "\t" + good.substr(1), pem, false},
      {"a vertical tab inside", true, good.substr(0, 5) + "\v" + good.substr(5), pem, false},
      {"a form feed inside", true, good.substr(0, 5) + "\f" + good.substr(5), pem, false},
      {"a CR inside", true, good.substr(0, good.size() - 1) + "\r" + good.substr(good.size() - 1), pem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string signature = installer + kSignatureSuffix;
    // All cases share one folder; without this, "no signature file" would find the valid signature
    // left by "no line end" and be accepted.
    std::remove(signature.c_str());
    if (c.fileThere) folder.write("TessarinApp_Installer.exe.sig", c.content);
    EXPECT_EQ(isInstallerSigned(installer, c.keyPem), c.accepted);
  }
  // An empty result means refused: outer blanks go, an inner one or a single byte over the limit
  // voids the whole text.
  EXPECT_EQ(signatureText(" ab\n"), "ab");
  EXPECT_EQ(signatureText(" a b\n"), "");
  EXPECT_EQ(signatureText(std::string(kMaxSignatureFileSize + 1, 'A')), "");
}

}  // namespace
