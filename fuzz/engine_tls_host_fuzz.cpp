// The host check of a server certificate, which reads names out of what the server sends: the first
// byte gives the length of the server name that follows, the rest is the certificate in DER (and, for
// the name matcher alone, a pattern).
//
// Properties:
// - the check accepts the certificate exactly when one of its DNS names (or, when it has none, its
//   common name) matches the server by the matcher, is not empty, shorter than 512 bytes and free of
//   NUL bytes, and the server name is shorter than 512 bytes;
// - the matcher ignores letter case and one final dot of the server name, and a name always matches
//   itself;
// - every log line the check writes, through the log store as the library installs it, is one line:
//   names from the certificate cannot start lines of their own.

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/sys_thread.h"
#include "engine/transports/chssl.h"
#include "fuzz/EngineLogCheck.h"
#include "fuzz/FuzzSupport.h"

namespace {


std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool usable(const std::string& name, const std::string& server) {
  return !name.empty() && name.size() < 512 && server.size() < 512 && name.find('\0') == std::string::npos;
}

// What the check should decide, from the certificate's names.
int32_t expected(X509* certificate, const std::string& server) {
  if (server.empty() || certificate == nullptr) return -1;
  std::vector<std::string> dns;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry == nullptr || entry->type != GEN_DNS) continue;
    const ASN1_STRING* value = entry->d.dNSName;
    const unsigned char* data = value != nullptr ? ASN1_STRING_get0_data(value) : nullptr;
    const int length = value != nullptr ? ASN1_STRING_length(value) : 0;
    dns.emplace_back(data != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(data), length) : "");
  }
  GENERAL_NAMES_free(names);
  for (const std::string& name : dns)
    if (usable(name, server) && chssl_match_name(server.c_str(), name.c_str()) == 0) return 0;
  if (!dns.empty()) return -1;
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return -1;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  const unsigned char* data = value != nullptr ? ASN1_STRING_get0_data(value) : nullptr;
  const int length = value != nullptr ? ASN1_STRING_length(value) : 0;
  const std::string name = data != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(data), length) : "";
  return usable(name, server) && chssl_match_name(server.c_str(), name.c_str()) == 0 ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sys_thread_register();  // the log store takes lines from engine threads
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t name_length = data[0] < size - 1 ? data[0] : size - 1;
  const std::string raw_server(reinterpret_cast<const char*>(data + 1), name_length);
  const std::string server = raw_server.substr(0, raw_server.find('\0'));  // what a C caller passes
  const unsigned char* der = data + 1 + name_length;
  const size_t der_length = size - 1 - name_length;

  X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(der_length));
  tecl_callbacks callbacks{};
  callbacks.log = {log_store_text_callback, fuzz::oneLineLogStore()};
  chssl_verify_ctx verify{nullptr, "control", server.c_str(), nullptr, 1, &callbacks};
  const int32_t result = chssl_check_host(&verify, certificate);
  FUZZ_CHECK(result == expected(certificate, server));
  X509_free(certificate);

  // The name matcher on its own: the server name against the rest of the input as a pattern.
  const std::string raw_pattern(reinterpret_cast<const char*>(data + 1 + name_length), der_length);
  const std::string pattern = raw_pattern.substr(0, raw_pattern.find('\0'));
  const int32_t match = chssl_match_name(server.c_str(), pattern.c_str());
  FUZZ_CHECK(match == 0 || match == -1);
  if (!server.empty()) {
    std::string upper = server;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    FUZZ_CHECK(chssl_match_name(upper.c_str(), pattern.c_str()) == match);
    if (server.back() != '.') FUZZ_CHECK(chssl_match_name((server + ".").c_str(), pattern.c_str()) == match);
    // A plain name (no pattern characters) matches itself, in any case.
    if (server.find_first_of("*?[]\\") == std::string::npos && server[0] != '.' && server.find("..") == std::string::npos)
      FUZZ_CHECK(chssl_match_name(server.c_str(), lower(server).c_str()) == 0);
  }
  return 0;
}
