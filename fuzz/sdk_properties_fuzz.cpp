// The SDK's validation of a transfer's properties at its start (TransferImpl::prepareEngineTable and
// validate), on properties taken from the input: the destination and the files present or not, the
// servers JSON, the connection addresses, a CA certificate (a real one, changed or cut, or any text),
// the file encryption configuration, and the account.
//
// Properties:
// - a refusal is a ValidationException that names a property the check reads, or none; nothing else
//   leaves the validation;
// - what passes can run: destination and files are set, the servers read as at least one server (or,
//   without servers, connection addresses are set), a CA certificate given is one the TLS library
//   reads, a file encryption configuration given sets up its cipher, and user and password are never
//   empty;
// - the validation is a function of the properties: the same properties pass or fail the same way
//   again on a new transfer.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/platform/sys_thread.h"
#include "fuzz/FuzzSupport.h"
#include "sdk/ServerList.h"
#include "sdk/TransferImpl.h"
#include "sdk/TransferVariableTable.h"
#include "sdk/ValidationException.h"

namespace {

const std::string P = "com.tessarin.interactivetransfer.engine.";

// A self-signed certificate the TLS library reads, made once.
const std::string& certificatePem() {
  static const std::string pem = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* text = nullptr;
    const long length = BIO_get_mem_data(out, &text);
    std::string result(text, static_cast<std::size_t>(length));
    BIO_free(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return result;
  }();
  return pem;
}

struct Properties {
  std::string values[9];
  bool present[9] = {};
};
const char* const kNames[9] = {"destination_dir", "files",    "servers", "url_list",         "ca_certificate",
                               "file_crypt_config", "user", "password", "certificatevalidate"};

Properties fromInput(FuzzedDataProvider& input) {
  Properties p;
  for (int i = 0; i < 9; ++i) {
    p.present[i] = input.ConsumeBool();
    if (!p.present[i]) continue;
    if (i == 4 && input.ConsumeBool()) {
      std::string pem = certificatePem();
      const std::size_t cut = input.ConsumeIntegralInRange<std::size_t>(0, pem.size());
      if (input.ConsumeBool()) pem.resize(cut);
      else if (cut < pem.size()) pem[cut] = static_cast<char>(input.ConsumeIntegral<uint8_t>());
      p.values[i] = pem;
    } else if (i == 5 && input.ConsumeBool()) {
      p.values[i] = "{\"key\":\"" + input.ConsumeRandomLengthString(64) + "\",\"iv\":\"" +
                    input.ConsumeRandomLengthString(40) + "\"}";
    } else {
      p.values[i] = input.ConsumeRandomLengthString(256);
    }
  }
  return p;
}

// Runs the start's validation on a new transfer; the refusal's property, "" for one without, or
// "passed".
std::string validate(const Properties& p, bool download, std::string& user, std::string& password) {
  Plx::TransferImpl transfer(download ? 1 : 0);
  for (int i = 0; i < 9; ++i)
    if (p.present[i]) transfer.setProperty(P + kNames[i], p.values[i]);
  try {
    transfer.prepareEngineTable();
    transfer.validate();
  } catch (const Plx::ValidationException& e) {
    return e.property.empty() ? std::string() : e.property;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "not a validation refusal: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  const Plx::TransferVariableTable& table = *transfer.variableTable();
  user = table.get(P + "user");
  password = table.get(P + "password");
  return "passed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t registered = sys_thread_register();
  (void)registered;
  FuzzedDataProvider input(data, size);
  const bool download = input.ConsumeBool();
  const Properties p = fromInput(input);
  std::string user, password;
  const std::string outcome = validate(p, download, user, password);
  if (outcome != "passed") {
    static const char* const read[] = {"destination_dir", "files", "servers", "url_list", "file_crypt_config"};
    bool known = outcome.empty();
    for (const char* name : read) known = known || outcome == P + name;
    FUZZ_CHECK(known);
  } else {
    // The engine's table holds C texts: a value ends at its first NUL, and an empty one is none.
    const auto text = [&](int i) { return p.values[i].substr(0, p.values[i].find('\0')); };
    const auto given = [&](int i) { return p.present[i] && !text(i).empty(); };
    FUZZ_CHECK(given(0) && given(1));
    if (given(2)) {
      FUZZ_CHECK(!Plx::parseServers(text(2)).empty());
    } else {
      FUZZ_CHECK(given(3));
    }
    if (given(4) && !given(2))
      Plx::TransferImpl::validatePemCertificate(Plx::TransferImpl::normalizePemText(text(4)));
    if (given(5)) Plx::TransferImpl::validateFileCryptConfig(text(5));
    FUZZ_CHECK(!user.empty() && !password.empty());
  }
  std::string again, ignored;
  FUZZ_CHECK(validate(p, download, again, ignored) == outcome);
  return 0;
}
