#pragma once
// WSCertGenerator: makes, checks and stores the RSA key and the self-signed certificate with which the
// transfer client's local websocket server runs TLS, and which the connecting programs present back
// as their own client certificate.
//
// Files: "cert.pem" and "key.pem" in the owner-only (0700) "openssl" folder of the application's
// folder, each the PEM text (an X.509 certificate; an unencrypted PKCS#8 key) sealed by WSCryptography
// under the installation's local-data key with a fresh random nonce per write, file mode 0600. Nothing
// of the PEM text is on disk in the clear.
//
// Profile of a new certificate: X.509 v3, serial 1, valid from now for 365 days (31 536 000 s), RSA
// 2048 with exponent 65537, subject C, ST, L, O "Tessarin Inc.", CN "TessarinApp" in this order, issuer
// the subject, no extensions, signed with SHA-256.
//
// Writing: createCertificates stages both new files under temporary names and renames them into
// place only when both were written, the key first and the certificate right after, so an old pair
// is never mixed with half of a new one and a reader never sees a partial file. Only the transfer
// client writes or repairs these files; readers take them with LocalCertificateFiles, which never
// deletes them.
//
// checkCertificates answers whether both files exist and hold a usable pair: a certificate valid now
// that verifies against itself, an RSA key that passes the key check, and the key of the certificate.
// Every failure is logged on "WSCertGenerator" (debug lines for the checks, error lines for the
// writing) and turns into false or an unusable pair; nothing throws but std::bad_alloc.
//
// One generator serves one TLS set-up on one thread; it has no lock. The clock (seconds since 1970)
// is a seam for the tests; by default the system clock.

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/FilePath.h"
#include "logging/Logger.h"

class AppEnvironment;
class WSCryptography;
namespace platform {
class StagedFile;
}
struct evp_pkey_st;
struct x509_st;

namespace client {

class WSCertGenerator {
 public:
  using Clock = std::function<std::time_t()>;

  // The files of the application folder `baseFolder`, sealed by `cryptography` (empty: the
  // installation's keys).
  explicit WSCertGenerator(const fileops::FilePath& baseFolder, Clock clock = Clock(),
                           std::shared_ptr<const WSCryptography> cryptography = nullptr);
  virtual ~WSCertGenerator();
  WSCertGenerator(const WSCertGenerator&) = delete;
  WSCertGenerator& operator=(const WSCertGenerator&) = delete;

  bool checkCertificates();
  // Makes a new key and certificate and stores both files (see above); failures are logged.
  void createCertificates();

  // The subject's state and town entries.
  static constexpr const char* kSubjectState = "Massachusetts";
  static constexpr const char* kSubjectLocality = "Boston";
  static constexpr long kValiditySeconds = 31536000;

 protected:
  void createKey();
  void signCertificate();
  void writeCertificate();
  void writePrivateKey();
  bool validateCertificate();
  bool validateCertificateContent(x509_st* certificate);
  bool validatePrivateKey();
  // Renames both staged files into place when both were written.
  void storeStagedFiles();

 private:
  // The lines of one file's writing steps.
  struct Texts;
  static const Texts kKeyTexts;
  static const Texts kCertificateTexts;
  // Encodes, seals and stages one file.
  // Encodes, seals and stages one file; true when it is staged.
  bool stageFile(std::unique_ptr<platform::StagedFile>& staged, const fileops::FilePath& path,
                 const std::string& pem, const Texts& texts);
  std::time_t now() const;

  evp_pkey_st* key_;
  x509_st* certificate_;
  std::shared_ptr<AppEnvironment> environment_;
  LoggerPtr log_;
  Clock clock_;
  std::shared_ptr<const WSCryptography> cryptography_;
  std::unique_ptr<platform::StagedFile> stagedKey_;
  std::unique_ptr<platform::StagedFile> stagedCertificate_;
};

}  // namespace client
