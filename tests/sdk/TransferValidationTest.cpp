/*
 * Checks the validation that runs before a transfer starts: which setting is refused, with which
 * message, and what the validation leaves in the variable table. The tests fill a DownloadImpl
 * through its setters or raw properties, then call validationError, which prepares the engine
 * table, validates and turns the exception into a string. Certificates also get direct checks
 * through certificateError, without a transfer. An empty string means that the validation passed.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/Transfer.h"
#include "sdk/ValidationException.h"
#include "tests/sdk/support/TransferProbe.h"
#include "tests/support/TestCertificate.h"

namespace {

const std::string P = "com.tessarin.interactivetransfer.engine.";
const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";
// 64 digits for the key and 32 for the iv are the lengths the good case passes with; the cases
// below with a 4 digit key or a 30 digit iv are refused.
const std::string kKey = std::string(64, 'a');
const std::string kIv = std::string(32, 'b');

class TransferValidation : public sdk_test::EngineThreadTest {};

// The message of the validation's exception, or "" when it passes.
std::string validationError(Plx::TransferImpl& transfer, std::string* property = nullptr) {
  // Preparing stays outside the try block, so an exception thrown here fails the test instead of
  // being reported as a validation message.
  transfer.prepareEngineTable();
  try {
    transfer.validate();
  } catch (const Plx::ValidationException& e) {
    // Written only when the validation throws; after a pass the caller's string keeps its earlier
    // value.
    if (property != nullptr) *property = e.property;
    return e.what();
  }
  return "";
}

// Normalises before validating, so PEM text whose line breaks are written as backslash sequences
// is judged like text with real ones.
std::string certificateError(const std::string& pem) {
  try {
    Plx::TransferImpl::validatePemCertificate(Plx::TransferImpl::normalizePemText(pem));
  } catch (const Plx::ValidationException& e) {
    return e.what();
  }
  return "";
}

TEST_F(TransferValidation, CertificateChecks) {
  const std::string real = makeTestCertificate("ca.test").certificatePem;
  EXPECT_EQ("", certificateError(real));
  std::string escaped = real;
  // Each real line break becomes four characters, backslash r backslash n, and the search resumes
  // after them. With a break at index 1 the inserted text fills 1 to 4, and the next search starts
  // at 5.
  for (std::size_t at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at + 4)) {
    escaped.replace(at, 1, "\\r\\n");
  }
  EXPECT_EQ("", certificateError(escaped));

  EXPECT_EQ("Invalid server certificate: missing header or footer", certificateError(kBegin + "\nAAAA\n"));
  EXPECT_EQ("Invalid server certificate: missing header or footer", certificateError(""));
  const std::string garbage = certificateError(kBegin + "\n!!not base64!!\n" + kEnd + "\n");
  const std::string prefix = "Invalid server certificate: ";
  // Only the prefix is fixed here. What follows is the reason the certificate could not be read,
  // and the test asks merely that there is one.
  EXPECT_EQ(prefix, garbage.substr(0, prefix.size()));
  EXPECT_GT(garbage.size(), prefix.size());
  // Markers in the wrong order are still "present", but nothing can be read.
  EXPECT_EQ(prefix, certificateError(kEnd + "\n" + kBegin + "\n").substr(0, prefix.size()));
}

TEST_F(TransferValidation, SetCaCertificateNormalises) {
  Plx::Download transfer;
  EXPECT_THROW(transfer.setCaCertificate(""), Plx::ValidationException);
  // Mixes three forms of line break: an escaped \n, an escaped \r\n and a real CRLF. Each must
  // come back as a single newline.
  transfer.setCaCertificate("A\\nB\\r\\nC\r\n");
  EXPECT_EQ("A\nB\nC\n", transfer.getCaCertificate());
}

// Each case starts from a download with servers, files and a destination; the last failing check
// is the one reported.
TEST_F(TransferValidation, ChecksInOrder) {
  const std::string real = makeTestCertificate("ca.test").certificatePem;
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything; the generated certificate
    // has to arrive as an argument.
    void (*configure)(Plx::TransferImpl&, const std::string& real);
    // Given without the prefix P. When it is empty the reported property is not compared, which
    // also applies to the broken certificate case.
    std::string property;
    std::string message;  // prefix
  } cases[] = {
      {"complete", [](Plx::TransferImpl&, const std::string&) {}, "", ""},
      {"no destination",
       [](Plx::TransferImpl& t, const std::string&) { t.setProperty(P + "destination_dir", ""); },
       "destination_dir", "Missing destination directory"},
      {"no files", [](Plx::TransferImpl& t, const std::string&) { t.setFiles({}); }, "files",
       "Missing files to transfer"},
      {"no servers, no url_list, no destination",
       [](Plx::TransferImpl& t, const std::string&) {
         t.clearServers();
         // Leaves two faults, no destination and no target; the missing target must be the one
         // reported.
         t.setProperty(P + "destination_dir", "");
       },
       "url_list", "Missing target servers"},
      {"url_list only",
       [](Plx::TransferImpl& t, const std::string&) {
         t.clearServers();
         t.setProperty(P + "url_list", "cvtcp://a");
       },
       "", ""},
      {"empty servers array",
       [](Plx::TransferImpl& t, const std::string&) {
         t.clearServers();
         t.setProperty(P + "servers", "[]");
       },
       "servers", "Invalid servers JSON"},
      // found by fuzzing the validation: a refused host name or protocol left it as another exception,
      // without the property named and without the error notification of a refused property
      {"a blank host",
       [](Plx::TransferImpl& t, const std::string&) {
         t.clearServers();
         t.setProperty(P + "servers", "[{\"target\":\" \"}]");
       },
       "servers", "Missing Host Name"},
      {"an unknown protocol",
       [](Plx::TransferImpl& t, const std::string&) {
         t.clearServers();
         t.setProperty(P + "servers", "{\"target\":\"h\",\"protocols\":{\"quic\":1}}");
       },
       "servers", "invalid map<K, T> key"},
      {"crypt config empty object",
       [](Plx::TransferImpl& t, const std::string&) { t.setFileCryptConfig("{}"); }, "file_crypt_config",
       "file encryption config format is wrong"},
      {"crypt config iv of 30 digits",
       [](Plx::TransferImpl& t, const std::string&) {
         // The key is good, so the failure can come only from the iv.
         t.setFileCryptConfig("{\"key\":\"" + kKey + "\",\"iv\":\"" + std::string(30, 'b') + "\"}");
       },
       "file_crypt_config", "Error creating encryption iv: "},
      {"crypt config short key",
       [](Plx::TransferImpl& t, const std::string&) {
         t.setFileCryptConfig("{\"key\":\"abcd\",\"iv\":\"" + kIv + "\"}");
       },
       "file_crypt_config", "Error creating encryption key: "},
      {"crypt config good",
       [](Plx::TransferImpl& t, const std::string&) {
         t.setFileCryptConfig("{\"key\":\"" + kKey + "\",\"iv\":\"" + kIv + "\"}");
       },
       "", ""},
      {"crypt config wins over files",
       [](Plx::TransferImpl& t, const std::string&) {
         // Without files this would report "Missing files to transfer", but the bad encryption
         // config is checked later and replaces that report.
         t.setFiles({});
         t.setFileCryptConfig("{\"key\":1,\"iv\":\"x\"}");
       },
       "file_crypt_config", "file encryption config format is wrong"},
      {"parallel with a good certificate",
       [](Plx::TransferImpl& t, const std::string& pem) {
         t.clearServers();
         t.setProperty(P + "url_list", "cvtcp://a");
         t.setProperty(P + "ca_certificate", pem);
       },
       "", ""},
      {"parallel with a broken certificate leaves at once",
       [](Plx::TransferImpl& t, const std::string&) {
         t.clearServers();
         t.setProperty(P + "url_list", "cvtcp://a");
         // A header without a footer. The encryption config set next is wrong too, yet the
         // certificate message must come out, which shows that this failure ends the validation
         // instead of being replaced by a later one.
         t.setProperty(P + "ca_certificate", kBegin);
         t.setFileCryptConfig("{}");
       },
       "", "Invalid server certificate: missing header or footer"},
  };
  for (const auto& c : cases) {
    // A new transfer for each case, so no setting carries over; the three calls below make it
    // valid before configure changes it.
    Plx::DownloadImpl transfer;
    transfer.setProperty(P + "destination_dir", "/in");
    transfer.setFiles({"f"});
    transfer.setServers({"srv"});
    c.configure(transfer, real);
    std::string property = "unset";
    const std::string message = validationError(transfer, &property);
    EXPECT_EQ(c.message, message.substr(0, c.message.size())) << c.name;
    // Comparing a prefix of length zero succeeds with whatever message came back, so a case that
    // should pass needs this exact check as well.
    if (c.message.empty()) {
      EXPECT_EQ("", message) << c.name;
    }
    if (!c.property.empty()) {
      EXPECT_EQ(P + c.property, property) << c.name;
    }
  }
}

TEST_F(TransferValidation, NewDownloadNeedsADestinationAndEmptyCredentialsBecomeDashes) {
  Plx::DownloadImpl transfer;
  transfer.setFiles({"f"});
  transfer.setServers({"srv"});
  transfer.setUser("");
  transfer.setPassword("");
  std::string property;
  EXPECT_EQ("Missing destination directory", validationError(transfer, &property));
  EXPECT_EQ(P + "destination_dir", property);
  // The dashes are in the table although the validation failed on the destination, so replacing
  // empty credentials does not depend on a pass.
  EXPECT_EQ("-", transfer.variableTable()->get(P + "user"));
  EXPECT_EQ("-", transfer.variableTable()->get(P + "password"));
}

TEST_F(TransferValidation, ValidCertificateIsStoredNormalised) {
  const std::string real = makeTestCertificate("ca.test").certificatePem;
  std::string escaped = real;
  // The replacement is two characters long, backslash and n, so the search moves on by two.
  for (std::size_t at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at + 2)) {
    escaped.replace(at, 1, "\\n");
  }
  Plx::DownloadImpl transfer;
  transfer.setProperty(P + "destination_dir", "/in");
  transfer.setFiles({"f"});
  transfer.setProperty(P + "url_list", "cvtcp://a");
  // Stored through the raw property with its escapes. After validation getCaCertificate must
  // return the text with real line breaks, identical to the original.
  transfer.setProperty(P + "ca_certificate", escaped);
  EXPECT_EQ("", validationError(transfer));
  EXPECT_EQ(real, transfer.getCaCertificate());
}

}  // namespace
