// The host check of a server certificate, which reads names out of what the server sends: the first
// byte gives the length of the server name that follows, the rest is the certificate in DER.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/transports/chssl.h"

namespace {

int discard_log(void*, const char*, ...) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t name_length = data[0] < size - 1 ? data[0] : size - 1;
  const std::string server(reinterpret_cast<const char*>(data + 1), name_length);
  const unsigned char* der = data + 1 + name_length;
  const size_t der_length = size - 1 - name_length;

  X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(der_length));
  tecl_callbacks callbacks{};
  callbacks.log = {discard_log, nullptr};
  chssl_verify_ctx verify{nullptr, "control", server.c_str(), nullptr, 1, &callbacks};
  const int32_t result = chssl_check_host(&verify, certificate);
  if (result != 0 && result != -1) abort();
  X509_free(certificate);

  // The name matcher on its own: the server name against the rest of the input as a pattern.
  const std::string pattern(reinterpret_cast<const char*>(data + 1 + name_length), der_length);
  const int32_t match = chssl_match_name(server.c_str(), pattern.c_str());
  if (match != 0 && match != -1) abort();
  return 0;
}
