// The "signature" member of the update information file, as the launcher reads and checks it before
// an installer may run.
//
// Input: the update information document. Properties: the record's signature is the element's text
// verbatim; it decodes only as canonical Base64 (blanks and line breaks apart) of at most 72 bytes,
// which encode back to the same text; the streamed check of the installer file agrees with a one-shot
// check of the same bytes in memory; a signature that verifies never verifies over the installer
// with one byte changed, nor with a key of another curve or another key.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Base64Codec.h"
#include "config/UpdateSignature.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/OfflineUpdateChecker.h"
#include "logging/Logger.h"
#include "userlib/update/XmlHttpConfig.h"

namespace {

// The key the seed corpus's signatures were made with (its private half is not kept).
constexpr const char* kSigningKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEjwmGnKr4e6JIWuVoHlZvVo+MO2Ug\n"
    "skupkXrZ+750Tz8VCDamqoByfF6/djvfY3H9sNH8Rm3ByWi9TEncElZhGw==\n"
    "-----END PUBLIC KEY-----\n";
// Another P-256 key, and a P-384 key.
constexpr const char* kOtherKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEdBwDP/+jkjRPlv5/KhASyQlL1VxB\n"
    "6g+h93I3TC3JPI/UJ9herhi3EokX80SxL4XIkZSr20RSlfpbTgpr/rzoXg==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kP384Key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEAEdKpyv+VY4s68JDM8Xi+xbBarC9GbNj\n"
    "QJWwsF/taYL/c/x9sUkK9gDu78t17aO01uw849C9mKCsVlgGkzE6GHSfQwgl9QGg\n"
    "nzgHcSLsguZyK1p4xNr+hy3zF8Fv0K2c\n"
    "-----END PUBLIC KEY-----\n";

// The installer the seeds sign: byte i is (37 i + 11) mod 256, 4096 bytes.
std::string installerBytes() {
  std::string bytes(4096, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
  return bytes;
}


// The one-shot check of `bytes` against the decoded signature: the oracle of the streamed check.
bool verifiesInMemory(const std::string& bytes, const std::vector<unsigned char>& signature, const char* keyPem) {
  if (signature.empty()) return false;
  BIO* bio = BIO_new_mem_buf(keyPem, -1);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  FUZZ_CHECK(key != nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool verified = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                        EVP_DigestVerify(context, signature.data(), signature.size(),
                                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return verified;
}

std::string withoutBlanks(const std::string& text) {
  std::string kept;
  for (const char c : text)
    if (c != ' ' && (c < '\t' || c > '\r')) kept += c;
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logger::get_logger("UpdateChecker")->set_level(logger::error);
    return true;
  }();
  (void)quiet;
  static const std::string installer = installerBytes();
  static const std::string installerPath = fuzz::Scratch::get().write("installer.exe", installer);
  static const std::string changedPath = [] {
    std::string changed = installer;
    changed[1234] ^= 0x40;
    return fuzz::Scratch::get().write("changed.exe", changed);
  }();

  const std::string document(reinterpret_cast<const char*>(data), size);
  fuzz::OfflineUpdateChecker checker;
  checker.parseUpdateInfo(document);
  const std::string signatureText = checker.getUpdateInfo().signature;
  FUZZ_CHECK(signatureText == XmlHttpConfig().getValue(document, "signature"));

  const std::vector<unsigned char> signature = UpdateSignature::decodeSignature(signatureText);
  FUZZ_CHECK(signature.size() <= UpdateSignature::kMaxSignatureBytes);
  if (!signature.empty()) {
    FUZZ_CHECK(Base64Codec().encodeBytes(signature, static_cast<std::int32_t>(signature.size())) ==
               withoutBlanks(signatureText));
  }

  const bool verified = UpdateSignature::verifyFile(installerPath, signatureText, kSigningKey);
  FUZZ_CHECK(verified == verifiesInMemory(installer, signature, kSigningKey));
  if (verified) {
    FUZZ_CHECK(!UpdateSignature::verifyFile(changedPath, signatureText, kSigningKey));
    FUZZ_CHECK(!UpdateSignature::verifyFile(installerPath, signatureText, kOtherKey));
  }
  FUZZ_CHECK(!UpdateSignature::verifyFile(installerPath, signatureText, kP384Key));
  return 0;
}
