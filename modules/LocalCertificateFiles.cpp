/*
 * Reads a sealed certificate and key as one pair and checks with OpenSSL that they belong
 * together. read drives the work: readOnce decrypts both files, matches compares the keys, and a
 * mismatch leads to a pause and a fresh read of both.
 */
#include "modules/LocalCertificateFiles.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/AppEnvironment.h"
#include "common/WSCryptography.h"

namespace {

// One deleter serves the three OpenSSL types by overload, so every early return releases what was
// made.
struct Free {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::string text(const WSCryptography::bytes_t& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

LocalCertificateFiles::LocalCertificateFiles(std::shared_ptr<AppEnvironment> environment,
                                             std::shared_ptr<const WSCryptography> cryptography, Pause pause)
    : environment_(std::move(environment)),
      cryptography_(cryptography ? std::move(cryptography) : std::make_shared<const WSCryptography>()),
      pause_(pause ? std::move(pause) : Pause([](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); })) {}

LocalCertificatePair LocalCertificateFiles::readOnce() const {
  LocalCertificatePair pair;
  std::error_code certificateKind, keyKind;
  // symlink_status does not follow links, so a dangling link counts as present, and only a
  // definite not-found counts as missing. The error_code form reports errors without throwing.
  pair.written = std::filesystem::symlink_status(environment_->getCertFile().getUtf8String(), certificateKind).type() !=
                     std::filesystem::file_type::not_found &&
                 std::filesystem::symlink_status(environment_->getKeyFile().getUtf8String(), keyKind).type() !=
                     std::filesystem::file_type::not_found;
  if (!pair.written) return pair;
  pair.certificatePem = text(cryptography_->decryptFile(environment_->getCertFile()));
  pair.keyPem = text(cryptography_->decryptFile(environment_->getKeyFile()));
  return pair;
}

LocalCertificatePair LocalCertificateFiles::read() const {
  LocalCertificatePair pair = readOnce();
  // The first read is already done, so at most two more follow: three reads and two 20 ms pauses.
  // An empty text also ends the loop. The pair from the last read is returned without another
  // check.
  for (int attempt = 1; attempt < kAttempts; ++attempt) {
    // Missing files are not a rewrite in progress: nothing to wait for.
    if (!pair.written || pair.certificatePem.empty() || pair.keyPem.empty() || matches(pair.certificatePem, pair.keyPem)) break;
    pause_(kRetryPause);
    pair = readOnce();
  }
  return pair;
}

// The memory BIOs read straight from the two strings, which must stay unchanged until the parse is
// done.
bool LocalCertificateFiles::matches(const std::string& certificatePem, const std::string& keyPem) {
  std::unique_ptr<BIO, Free> certificateIn(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  std::unique_ptr<BIO, Free> keyIn(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!certificateIn || !keyIn) return false;
  const std::unique_ptr<X509, Free> certificate(PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr));
  const std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  // Borrowed from the certificate, not owned: it must not be freed and is valid only while the
  // certificate lives.
  const EVP_PKEY* publicKey = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  // EVP_PKEY_eq also has negative results, for keys of different types for example, so only 1
  // counts as a match.
  const bool same = publicKey != nullptr && key && EVP_PKEY_eq(publicKey, key.get()) == 1;
  ERR_clear_error();  // parse failures stay out of the caller's TLS calls
  return same;
}
