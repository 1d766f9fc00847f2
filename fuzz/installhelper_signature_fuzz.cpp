// The signature file beside the installer that the install helper starts
// (installhelper/InstallerSignature.h), from any bytes and from changes of a good one.
//
// Properties: a file that is accepted holds, trimmed and Base64-decoded, a DER ECDSA signature with the
// r of the signature made and its s or n - s (the two forms that ECDSA verification takes): nothing
// but the publisher's signature lets an installer run. The signature made, with any blanks and line
// ends around it, is accepted within the size bound; a file larger than the bound, or whose text holds
// a blank or control character inside, never is.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Base64Codec.h"
#include "fuzz/FuzzSupport.h"
#include "installhelper/InstallerSignature.h"

namespace {

struct Signed {
  std::string installer;  // the installer's path
  std::string keyPem;
  std::string signature;  // Base64 of the DER signature
  BIGNUM* r = nullptr;
  BIGNUM* s = nullptr;
  BIGNUM* mirroredS = nullptr;  // n - s
};

std::string publicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

const Signed& made() {
  static const Signed* const once = [] {
    auto* result = new Signed;  // kept for the process
    const std::string bytes = "#!/bin/sh\necho installing\n";
    result->installer = fuzz::Scratch::get().write("TessarinApp_Installer.exe", bytes);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    FUZZ_CHECK(key != nullptr);
    result->keyPem = publicPem(key);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    FUZZ_CHECK(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1);
    FUZZ_CHECK(EVP_DigestSign(context, nullptr, &size, data, bytes.size()) == 1);
    std::vector<unsigned char> der(size);
    FUZZ_CHECK(EVP_DigestSign(context, der.data(), &size, data, bytes.size()) == 1);
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    result->signature = Base64Codec().encodeBytes(der, static_cast<std::int32_t>(size));
    const unsigned char* at = der.data();
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size));
    FUZZ_CHECK(parsed != nullptr);
    result->r = BN_dup(ECDSA_SIG_get0_r(parsed));
    result->s = BN_dup(ECDSA_SIG_get0_s(parsed));
    ECDSA_SIG_free(parsed);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    result->mirroredS = BN_new();
    FUZZ_CHECK(BN_sub(result->mirroredS, EC_GROUP_get0_order(group), result->s) == 1);
    EC_GROUP_free(group);
    return result;
  }();
  return *once;
}

// Whether the signature file `bytes` stands for the signature made (or its mirror).
bool isTheSignatureMade(const std::string& bytes) {
  const Signed& good = made();
  std::vector<unsigned char> der;
  Base64Codec().decode(signatureText(bytes), der);
  if (der.empty()) return false;
  const unsigned char* at = der.data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size()));
  if (!parsed) return false;
  const BIGNUM* s = ECDSA_SIG_get0_s(parsed);
  const bool same = BN_cmp(ECDSA_SIG_get0_r(parsed), good.r) == 0 &&
                    (BN_cmp(s, good.s) == 0 || BN_cmp(s, good.mirroredS) == 0);
  ECDSA_SIG_free(parsed);
  return same;
}

bool accepted(const std::string& bytes) {
  fuzz::Scratch::get().write("TessarinApp_Installer.exe.sig", bytes);
  return isInstallerSigned(made().installer, made().keyPem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Signed& good = made();
  std::string bytes;
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:  // any file
      bytes = input.ConsumeRemainingBytesAsString();
      break;
    case 1: {  // the signature made, blanks and line ends around it
      static const char blanks[] = " \t\r\n";
      std::string before, after;
      for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 64); n > 0; --n)
        before += blanks[input.ConsumeIntegralInRange<int>(0, 3)];
      for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 5000); n > 0; --n)
        after += blanks[input.ConsumeIntegralInRange<int>(0, 3)];
      bytes = before + good.signature + after;
      FUZZ_CHECK(accepted(bytes) == (bytes.size() <= kMaxSignatureFileSize));
      return 0;
    }
    default: {  // the signature made with bytes changed, cut or added
      bytes = good.signature;
      while (input.remaining_bytes() > 0) {
        const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size());
        const int change = input.ConsumeIntegralInRange<int>(0, 2);
        const char byte = static_cast<char>(input.ConsumeIntegral<std::uint8_t>());
        if (change == 0 && at < bytes.size()) bytes[at] = byte;
        if (change == 1 && at < bytes.size()) bytes.erase(at, 1);
        if (change == 2) bytes.insert(at, 1, byte);
      }
      break;
    }
  }
  if (accepted(bytes)) {
    FUZZ_CHECK(bytes.size() <= kMaxSignatureFileSize);
    for (const char c : signatureText(bytes)) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
    FUZZ_CHECK(isTheSignatureMade(bytes));
  }
  return 0;
}
