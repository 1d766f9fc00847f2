#pragma once
// SelfSignedCertificateFiles: a TLS identity that a program makes for itself, an RSA key and a
// self-signed certificate, kept in two sealed, owner-only PEM files. The local link's pair
// (client::WSCertGenerator) and the browser server's own pair (WSBrowserIdentity) are two profiles
// of it.
//
// Files: the key file and the certificate file given, in owner-only (0700) folders, each the PEM text
// (an unencrypted PKCS#8 key; an X.509 certificate) sealed by WSCryptography under the installation's
// local-data key with a fresh random nonce per write, file mode 0600. Nothing of the PEM text is on
// disk in the clear.
//
// A new pair: RSA 2048 with exponent 65537, the first finished of a few generations run at once
// (RsaKeyRace: the programs wait for the pair before they serve); X.509 v3 with the profile's serial
// (0: a fresh random positive 63-bit serial for every pair, so that renewed certificates of one
// issuer never share one), valid from now for the profile's seconds, the subject's entries in the
// profile's order, issuer the subject, the profile's extensions in order (none for an empty list),
// signed with SHA-256.
//
// Writing: createCertificates stages both new files under temporary names and renames them into
// place only when both were written, the key first and the certificate right after, so an old pair
// is never mixed with half of a new one and a reader never sees a partial file (LocalCertificateFiles
// reads such a pair again).
//
// checkCertificates answers whether both files exist and hold a usable pair: a certificate that
// verifies against itself now and is still valid `renewalMargin` seconds from now, an RSA key that
// passes the key check, and the key of the certificate. The key check (both primes tested again, tens
// of milliseconds) runs once per key text in a process: a text that passed it, or that this process
// generated, passes again at once (a process-wide record of their SHA-256 digests, under a lock). Every failure is logged on the logger given
// (debug lines for the checks, error lines for the writing) and turns into false or an unusable
// pair; nothing throws but std::bad_alloc.
//
// One object serves one thread; it has no lock. The clock (seconds since 1970) is a seam for the
// tests; by default the system clock.

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/FilePath.h"
#include "logging/Logger.h"

class WSCryptography;
namespace platform {
class StagedFile;
}
struct evp_pkey_st;
struct x509_st;

class SelfSignedCertificateFiles {
 public:
  using Clock = std::function<std::time_t()>;

  struct Profile {
    // Subject (and issuer) entries such as {"CN", "localhost"}, in order.
    std::vector<std::pair<std::string, std::string>> subject;
    long serial = 1;  // 0: random
    long validitySeconds = 0;
    // X.509 v3 extensions by name and value in the cipher library's configuration form, such as
    // {"subjectAltName", "DNS:localhost,IP:127.0.0.1"}.
    std::vector<std::pair<std::string, std::string>> extensions;
    // How long a stored certificate must still be valid to pass the check.
    long renewalMargin = 0;
  };

  // `cryptography` empty: the installation's keys.
  SelfSignedCertificateFiles(Profile profile, fileops::FilePath keyFile, fileops::FilePath certificateFile,
                             LoggerPtr log, Clock clock = Clock(),
                             std::shared_ptr<const WSCryptography> cryptography = nullptr);
  virtual ~SelfSignedCertificateFiles();
  SelfSignedCertificateFiles(const SelfSignedCertificateFiles&) = delete;
  SelfSignedCertificateFiles& operator=(const SelfSignedCertificateFiles&) = delete;

  bool checkCertificates();
  // Makes a new key and certificate and stores both files (see above); failures are logged.
  void createCertificates();

  const fileops::FilePath& keyFile() const { return keyFile_; }
  const fileops::FilePath& certificateFile() const { return certificateFile_; }
  const std::shared_ptr<const WSCryptography>& cryptography() const { return cryptography_; }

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
  // Encodes, seals and stages one file; true when it is staged.
  bool stageFile(std::unique_ptr<platform::StagedFile>& staged, const fileops::FilePath& path,
                 const std::string& pem, const Texts& texts);
  std::time_t now() const;

  const Profile profile_;
  const fileops::FilePath keyFile_;
  const fileops::FilePath certificateFile_;
  evp_pkey_st* key_;
  x509_st* certificate_;
  LoggerPtr log_;
  Clock clock_;
  std::shared_ptr<const WSCryptography> cryptography_;
  std::unique_ptr<platform::StagedFile> stagedKey_;
  std::unique_ptr<platform::StagedFile> stagedCertificate_;
};
