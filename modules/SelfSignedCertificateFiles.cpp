/*
 * Checks a stored private key and self-signed certificate, and makes and stores a new pair on
 * request. The check tests existence, certificate, key and finally whether the two belong
 * together, and stops at the first failure. Creation is a fixed chain of steps that pass their
 * results on through members: the key goes into key_, the certificate built on it into
 * certificate_, and the encoded, encrypted texts into two staged files that the last step renames.
 * The steps return nothing to their caller, so a file that could not be written shows up in the
 * last step as a null staged pointer.
 */
#include "modules/SelfSignedCertificateFiles.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "common/WSCryptography.h"
#include "modules/LocalCertificateFiles.h"
#include "modules/RsaKeyRace.h"
#include "platform/ErrorText.h"
#include "platform/PrivateFiles.h"

namespace {

// One deleter overloaded by OpenSSL type lets Owned be written with the type alone. unique_ptr
// does not call it for a null pointer, so a failed allocation needs no special case.
struct Free {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
// Locals are destroyed in reverse order, so declare a context after the key or store it is built
// on.
template <typename T> using Owned = std::unique_ptr<T, Free>;

// The BIO reads the vector's own memory without copying it, so `data` must outlive the result.
// Callers keep the bytes in a named local declared before the BIO.
Owned<BIO> memoryOf(const WSCryptography::bytes_t& data) {
  return Owned<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// BIO_get_mem_data lends a pointer into the BIO's buffer, which goes when the BIO is freed, so the
// text is copied out. The length is passed along because the buffer is not zero-terminated.
std::string memoryText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string text(const WSCryptography::bytes_t& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The PEM text that `write` puts into a memory BIO; "" when it fails.
template <typename Write>
std::string pemText(Write write) {
  const Owned<BIO> out(BIO_new(BIO_s_mem()));
  return out && write(out.get()) ? memoryText(out.get()) : std::string();
}

// Empties the library's per-thread error queue when the scope ends, so that the parse and generation
// failures of the checks leave it clean for the TLS set-up.
struct ClearErrorsAtExit {
  // Declaring the deleted copy constructor suppresses the implicit default one, so it has to be
  // asked for.
  ClearErrorsAtExit() = default;
  ClearErrorsAtExit(const ClearErrorsAtExit&) = delete;
  ClearErrorsAtExit& operator=(const ClearErrorsAtExit&) = delete;
  ~ClearErrorsAtExit() { ERR_clear_error(); }
};

constexpr int kKeyBits = 2048;

// A positive serial of 63 random bits; false when no random number could be had.
bool setRandomSerial(X509* certificate) {
  // BN_RAND_TOP_ANY lets the high bits be zero, so the number lies between 0 and 2^63 - 1 and fits
  // in eight bytes with the sign bit clear.
  const Owned<BIGNUM> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  // Zero is possible, though only once in 2^63 draws, and is not positive, so it becomes 1.
  if (BN_is_zero(serial.get())) BN_one(serial.get());
  // Writes into the serial object that the certificate already owns, so there is nothing extra to
  // free.
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// The key texts (by their SHA-256) that passed the library's full key check in this process, or that
// it generated itself. The check tests both primes again, some 60 ms, and the local link's server asks
// it at every handshake of the same unchanged file; the answer for one text never changes.
class CheckedKeys {
 public:
  static bool contains(const std::string& pem) {
    // Hashed before the lock is taken, so that threads do not wait for each other's hashing. An
    // empty digest (empty text or failed hash) counts as unknown, which sends the caller to the
    // full check.
    const std::string digest = digestOf(pem);
    std::lock_guard<std::mutex> lock(mutex());
    const std::deque<std::string>& known = keys();
    return !digest.empty() && std::find(known.begin(), known.end(), digest) != known.end();
  }
  static void add(const std::string& pem) {
    const std::string digest = digestOf(pem);
    if (digest.empty()) return;
    std::lock_guard<std::mutex> lock(mutex());
    std::deque<std::string>& known = keys();
    // Without this test, adding one key repeatedly would push the others out.
    if (std::find(known.begin(), known.end(), digest) != known.end()) return;
    known.push_back(digest);
    // The ninth digest drops the oldest one. A dropped key is not rejected later, it just goes
    // through the full check again.
    if (known.size() > kKept) known.pop_front();
  }

 private:
  static constexpr std::size_t kKept = 8;  // a process holds one or two pairs at a time
  static std::string digestOf(const std::string& pem) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (pem.empty() || EVP_Digest(pem.data(), pem.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    // These are the 32 raw bytes of the SHA-256, not hex. They may include zeros, so the string is
    // built with an explicit length.
    return std::string(reinterpret_cast<const char*>(digest), length);
  }
  static std::mutex& mutex() {
    static std::mutex guard;
    return guard;
  }
  // The returned reference is to shared state: hold mutex() for as long as it is used.
  static std::deque<std::string>& keys() {
    static std::deque<std::string> known;
    return known;
  }
};

}  // namespace

// Log prefixes for the stages of one file, which let stageFile and storeStagedFiles serve both key
// and certificate. The target path is appended to each. `write` is used for a failed write to the
// staged file and also for a failed rename.
struct SelfSignedCertificateFiles::Texts {
  const char* createFile;
  const char* generate;
  const char* write;
  const char* success;
};

const SelfSignedCertificateFiles::Texts SelfSignedCertificateFiles::kKeyTexts{
    "SSL_WS: Could not create private key file: ", "SSL_WS: Could not create private key to write to file: ",
    "SSL_WS: Could not write private key to file: ", "SSL_WS: Success writing private key to file: "};
const SelfSignedCertificateFiles::Texts SelfSignedCertificateFiles::kCertificateTexts{
    "SSL_WS: Could not create cert file: ", "SSL_WS: Could not generate certificate to write to file: ",
    "SSL_WS: Could not write certificate to file: ", "SSL_WS: Success writing certificate to file: "};

// key_ and certificate_ start as empty objects, not as usable ones; writePrivateKey tells an empty
// key by its EVP_PKEY_NONE type.
SelfSignedCertificateFiles::SelfSignedCertificateFiles(Profile profile, fileops::FilePath keyFile,
                                                       fileops::FilePath certificateFile, LoggerPtr log, Clock clock,
                                                       std::shared_ptr<const WSCryptography> cryptography)
    : profile_(std::move(profile)),
      keyFile_(std::move(keyFile)),
      certificateFile_(std::move(certificateFile)),
      key_(EVP_PKEY_new()),
      certificate_(X509_new()),
      log_(std::move(log)),
      clock_(std::move(clock)),
      cryptography_(cryptography ? std::move(cryptography) : std::make_shared<const WSCryptography>()) {}

// Both free functions accept null, which certificate_ can be after a failed X509_new.
SelfSignedCertificateFiles::~SelfSignedCertificateFiles() {
  EVP_PKEY_free(key_);
  X509_free(certificate_);
}

// The expiry check, the verification and the dates of a new certificate all take their time from
// here, so a given clock governs them alike.
std::time_t SelfSignedCertificateFiles::now() const { return clock_ ? clock_() : std::time(nullptr); }

bool SelfSignedCertificateFiles::checkCertificates() {
  // Declared first and so destroyed last: the queue is emptied after everything below, on
  // whichever return is taken.
  const ClearErrorsAtExit clearErrors;
  // A missing file is the normal state before the first creation, so it returns false without a
  // log line.
  if (!keyFile_.exists()) return false;
  if (!certificateFile_.exists()) return false;
  if (!validateCertificate()) return false;
  if (!validatePrivateKey()) return false;
  // A pair left mixed (a write cut short between its two renames, a file copied in by hand) cannot
  // serve TLS: it is made anew like a missing one.
  const std::string certificatePem = text(cryptography_->decryptFile(certificateFile_));
  const std::string keyPem = text(cryptography_->decryptFile(keyFile_));
  if (!LocalCertificateFiles::matches(certificatePem, keyPem)) {
    if (log_->is_enabled(logger::debug)) log_->debug("SSL_WS: The private key is not the certificate's key");
    return false;
  }
  return true;
}

bool SelfSignedCertificateFiles::validateCertificate() {
  const WSCryptography::bytes_t data = cryptography_->decryptFile(certificateFile_);
  if (data.empty()) {
    if (log_->is_enabled(logger::debug)) log_->debug("SSL_WS: Could not open cert file for validation");
    return false;
  }
  const Owned<BIO> in = memoryOf(data);
  const Owned<X509> certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) {
    if (log_->is_enabled(logger::debug)) log_->debug("SSL_WS: Could not read cert file for expiration validation");
    return false;
  }
  // X509_cmp_time gives 1 when the expiry is later than renewBy, -1 when it is earlier or equal
  // and 0 on error, so only 1 passes. With a margin of 86400, a certificate that expires in 90000
  // seconds passes and one that expires in 3600 fails although it is still valid.
  std::time_t renewBy = now() + profile_.renewalMargin;
  const int expiry = X509_cmp_time(X509_get0_notAfter(certificate.get()), &renewBy);
  if (expiry != 1) {
    if (log_->is_enabled(logger::debug)) log_->debug("SSL_WS: Cert expiry validation failed with result: ", expiry);
    return false;
  }
  return validateCertificateContent(certificate.get());
}

bool SelfSignedCertificateFiles::validateCertificateContent(x509_st* certificate) {
  if (certificate == nullptr) {
    if (log_->is_enabled(logger::debug)) log_->debug("SSL_WS: Could not read cert file for content validation");
    return false;
  }
  // Stays 0, a failure, when any part of the set-up below fails.
  int result = 0;
  const Owned<X509_STORE> store(X509_STORE_new());
  const Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
  // The certificate is put into a fresh store as its own trust anchor, so no outside issuer is
  // needed. The store takes its own reference, and the caller still owns the certificate.
  if (store && context && X509_STORE_add_cert(store.get(), certificate) == 1 &&
      X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) == 1) {
    // Has to follow X509_STORE_CTX_init, which sets up these parameters. It makes the validity
    // period be judged by now() instead of the system time.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), now());
    result = X509_verify_cert(context.get());
  }
  if (result == 1) return true;
  if (log_->is_enabled(logger::debug)) log_->debug("SSL_WS: Cert content validation failed with result: ", result);
  return false;
}

bool SelfSignedCertificateFiles::validatePrivateKey() {
  const WSCryptography::bytes_t data = cryptography_->decryptFile(keyFile_);
  bool valid = false;
  if (!data.empty()) {
    const Owned<BIO> in = memoryOf(data);
    const Owned<EVP_PKEY> key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // Keys of other types, such as EC, parse just as well, so the type needs its own test.
    if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
      const std::string pem = text(data);
      // Parsing and the type test run for a known text too; the record spares only EVP_PKEY_check.
      valid = CheckedKeys::contains(pem);
      if (!valid) {
        const Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        valid = check && EVP_PKEY_check(check.get()) == 1;
        if (valid) CheckedKeys::add(pem);
      }
    }
  }
  if (!valid && log_->is_enabled(logger::debug)) log_->debug("SSL_WS: Could not validate the private key");
  return valid;
}

// signCertificate needs the key that createKey leaves in key_, so that order is fixed. The stored
// pair stays untouched until storeStagedFiles.
void SelfSignedCertificateFiles::createCertificates() {
  const ClearErrorsAtExit clearErrors;
  createKey();
  writePrivateKey();
  signCertificate();
  writeCertificate();
  storeStagedFiles();
}

void SelfSignedCertificateFiles::createKey() {
  if (key_ == nullptr) {
    log_->error("SSL_WS: Could not create private key object");
    return;
  }
  // Raced: the first finished of several generations, so that a program that makes its pair before it
  // serves does not wait out one slow prime search.
  EVP_PKEY* generated = rsa_key::generate(kKeyBits);
  if (generated == nullptr) {
    log_->error("SSL_WS: Could not create RSA key");
    return;
  }
  // generate hands over ownership of its key, so the previous one is freed and key_ owns the new
  // one from here.
  EVP_PKEY_free(key_);
  key_ = generated;
}

void SelfSignedCertificateFiles::signCertificate() {
  // A fresh object for every pair: extensions of an earlier one are not carried over.
  X509_free(certificate_);
  certificate_ = X509_new();
  if (certificate_ == nullptr) {
    log_->error("SSL_WS: Could not create cert object");
    return;
  }
  std::time_t current = now();
  // A pointer into the certificate: entries added to it below land directly in the subject, and it
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(certificate_);
  // `ok` gathers the results for the serial and the extensions. Once it is false, no further
  // extension is added and the certificate is not signed, and the one error line at the end covers
  // all these cases.
  bool ok = profile_.serial == 0 ? setRandomSerial(certificate_)
                                 : ASN1_INTEGER_set(X509_get_serialNumber(certificate_), profile_.serial) == 1;
  // Both dates are offsets from the same `current`, so the period is exact: 3600 validity seconds
  // put notAfter one hour after notBefore.
  X509_time_adj_ex(X509_getm_notBefore(certificate_), 0, 0, &current);
  X509_time_adj_ex(X509_getm_notAfter(certificate_), 0, profile_.validitySeconds, &current);
  X509_set_pubkey(certificate_, key_);
  // The first -1 has the text's length measured, the second appends the entry, which keeps the
  // profile's order, and the 0 gives it a name component of its own.
  for (const auto& entry : profile_.subject)
    X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(entry.second.c_str()), -1, -1, 0);
  // Copies the name as it is now, so it must come after the loop that fills the subject.
  X509_set_issuer_name(certificate_, name);
  X509_set_version(certificate_, X509_VERSION_3);
  X509V3_CTX context;
  // The certificate stands for both issuer and subject, so extensions computed from either, such
  // as key identifiers, read it. That is why the public key and names are set before.
  X509V3_set_ctx(&context, certificate_, certificate_, nullptr, nullptr, 0);
  for (const auto& [extensionName, value] : profile_.extensions) {
    // X509_add_ext stores a copy, so this one is freed at the end of each round.
    const Owned<X509_EXTENSION> extension(X509V3_EXT_nconf(nullptr, &context, extensionName.c_str(), value.c_str()));
    ok = ok && extension && X509_add_ext(certificate_, extension.get(), -1) == 1;
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, so 0 or less means failure.
  if (!ok || X509_sign(certificate_, key_, EVP_sha256()) <= 0) log_->error("SSL_WS: Could not sign cert");
}

void SelfSignedCertificateFiles::writePrivateKey() {
  // No cipher is given, so the PEM text itself is unencrypted; stageFile encrypts it before it is
  // written.
  const std::string pem = pemText([this](BIO* out) {
    return key_ != nullptr && EVP_PKEY_get_base_id(key_) != EVP_PKEY_NONE &&
           PEM_write_bio_PrivateKey(out, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  // The library's own generation: a key that its check passes.
  if (stageFile(stagedKey_, keyFile_, pem, kKeyTexts)) CheckedKeys::add(pem);
}

void SelfSignedCertificateFiles::writeCertificate() {
  const std::string pem = pemText([this](BIO* out) {
    return certificate_ != nullptr && PEM_write_bio_X509(out, certificate_) == 1;
  });
  // The result can be ignored: after a failure stagedCertificate_ is null, and storeStagedFiles
  // looks at that.
  stageFile(stagedCertificate_, certificateFile_, pem, kCertificateTexts);
}

// On success `staged` holds the written temporary file; every failure resets it to null. The error
// numbers are errno values, with 0 for success.
bool SelfSignedCertificateFiles::stageFile(std::unique_ptr<platform::StagedFile>& staged,
                                           const fileops::FilePath& path, const std::string& pem,
                                           const Texts& texts) {
  const std::string target = path.getUtf8String();
  // The folder holds the private key: owner-only, also when it was made wider before.
  platform::makePrivateFolder(path.getParentPath());
  staged.reset(new platform::StagedFile(target));
  int error = staged->create();
  if (error != 0) {
    log_->error(texts.createFile, target, " (", platform::errorText(error), ")");
    staged.reset();
    return false;
  }
  // An empty text is how pemText reports that the key or certificate could not be encoded.
  if (pem.empty()) {
    log_->error(texts.generate, target);
    staged.reset();
    return false;
  }
  const WSCryptography::bytes_t sealed =
      cryptography_->encrypt(WSCryptography::bytes_t(pem.begin(), pem.end()), path.getFileName());
  // Failed encryption gives an empty result and no error number, so EINVAL is used for the log
  // line.
  error = sealed.empty() ? EINVAL : staged->write(sealed.data(), sealed.size());
  if (error != 0) {
    log_->error(texts.write, target, " (", platform::errorText(error), ")");
    staged.reset();
    return false;
  }
  return true;
}

void SelfSignedCertificateFiles::storeStagedFiles() {
  // Moving the members into locals leaves them null, so whichever way this returns, no staged file
  // is carried over to the next creation.
  std::unique_ptr<platform::StagedFile> key = std::move(stagedKey_);
  std::unique_ptr<platform::StagedFile> certificate = std::move(stagedCertificate_);
  if (!key || !certificate) {
    // The other one's failure is logged; a lone new file would not match the file beside it.
    if (key || certificate) log_->error("SSL_WS: New key and certificate not stored: only one of them could be written");
    return;  // a staged file goes with its object
  }
  // The key first: a reader between the two renames sees a pair that does not match and reads again.
  const std::pair<platform::StagedFile*, const Texts*> files[] = {{key.get(), &kKeyTexts},
                                                                  {certificate.get(), &kCertificateTexts}};
  for (const auto& [staged, texts] : files) {
    const int error = staged->commit();
    // When the key's rename fails, the certificate is not renamed either, so the new certificate
    // does not end up beside the old key.
    if (error != 0) {
      log_->error(texts->write, staged->target(), " (", platform::errorText(error), ")");
      return;
    }
    if (log_->is_enabled(logger::debug)) log_->debug(texts->success, staged->target());
  }
}
