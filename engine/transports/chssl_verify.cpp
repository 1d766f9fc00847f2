// Certificate checks of the TLS layer: the verify callback over the server's chain and the host check
// of the server's own certificate.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/transports/chssl.h"
#include "engine/transports/chssl_internal.h"
#include "http/CertificateVerification.h"

namespace {

// Certificate and server names are compared only when shorter than this.
constexpr size_t kNameLimit = 512;

// The one-line form of a name, "unknown" when there is none.
void name_text(const X509_NAME* name, char* out, int size) {
  if (!name || !X509_NAME_oneline(name, out, size)) std::snprintf(out, static_cast<size_t>(size), "%s", "unknown");
}

void fingerprint_text(X509* certificate, char* out, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length * 2 + 1 > size) {
    std::snprintf(out, size, "%s", "failed to get fingerprint");
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[2 * length] = '\0';
}

void set_root_depth(const chssl_verify_ctx* verify, int32_t depth) {
  if (verify && verify->root_depth) *verify->root_depth = depth;
}

int32_t root_depth(const chssl_verify_ctx* verify) {
  return verify && verify->root_depth ? *verify->root_depth : -1;
}

// Rejects the certificate: 41015 with the reason, and the chain ends (root depth back to -1). The
// reason is also left in the store, so that the handshake's verify result says why.
int reject(const chssl_verify_ctx* verify, X509_STORE_CTX* store, int reason) {
  if (reason != X509_V_OK) X509_STORE_CTX_set_error(store, reason);
  chssl_report_server_err(verify, 41015, X509_verify_cert_error_string(reason));
  set_root_depth(verify, -1);
  return 0;
}

// Whether the text of an ASN.1 string is usable as a name: the check's length limits for the name and
// the server, with the designed log lines for names too long or empty. what is "DNS name" or
// "common name".
bool usable_name(const chssl_verify_ctx* verify, const ASN1_STRING* value, const char* what, std::string& name) {
  const unsigned char* data = value ? ASN1_STRING_get0_data(value) : nullptr;
  const int length = value ? ASN1_STRING_length(value) : 0;
  if (static_cast<size_t>(length < 0 ? 0 : length) >= kNameLimit || std::strlen(verify->server) >= kNameLimit) {
    chssl_log(verify, "SSL Server verify, Malformed certificate (%s is too long).", what);
    return false;
  }
  if (!data || length <= 0) {
    chssl_log(verify, "SSL Server verify, Malformed certificate (%s is empty).", what);
    return false;
  }
  name.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  return true;
}

// The DNS names of the subject alternative names: 0 at the first match, -1 otherwise; *dns_names
// counts the DNS entries, usable or not.
int32_t match_san(const chssl_verify_ctx* verify, X509* certificate, int* dns_names) {
  *dns_names = 0;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return -1;
  int32_t result = -1;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && result != 0; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (!entry || entry->type != GEN_DNS) continue;
    ++*dns_names;
    std::string name;
    if (!usable_name(verify, entry->d.dNSName, "DNS name", name)) continue;
    chssl_log(verify, "SSL Server verify, Checking DNS name %s.", name.c_str());
    result = chssl_match_name(verify->server, name.c_str()) == 0 && name.find('\0') == std::string::npos ? 0 : -1;
  }
  GENERAL_NAMES_free(names);
  return result;
}

}  // namespace

int32_t chssl_verify_host_setting(const char* value) {
  if (value && (value[0] == 'n' || value[0] == 'N') && (value[1] == 'o' || value[1] == 'O') && value[2] == '\0')
    return 0;
  return 1;
}

int32_t chssl_match_name(const char* server, const char* certificate_name) {
  if (!server || !certificate_name || !*server) return -1;
  const std::string host(server);
  if (SSLhelper::hostNameMatches(host, certificate_name) == 0) return 0;
  const std::string toggled = host.back() == '.' ? host.substr(0, host.size() - 1) : host + ".";
  return SSLhelper::hostNameMatches(toggled, certificate_name) == 0 ? 0 : -1;
}

int32_t chssl_check_host(const chssl_verify_ctx* verify, X509* certificate) {
  if (!verify) return -1;
  if (!verify->server || !*verify->server) {
    chssl_log(verify, "SSL Server verify - Server hostname is empty.");
    return -1;
  }
  if (!certificate) {
    chssl_log(verify, "SSL Server verify - No server certificate.");
    return -1;
  }
  int dns_names = 0;
  if (match_san(verify, certificate, &dns_names) == 0) return 0;
  // A certificate that names its server by DNS name is judged by those names alone: its common name
  // is not a second chance for a name the certificate does not list.
  if (dns_names > 0) {
    chssl_log(verify, "SSL Server verify, Subject alternative name no match.");
    return -1;
  }
  chssl_log(verify, "SSL Server verify, Subject alternative name no match, checking common name.");
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return -1;
  std::string name;
  if (!usable_name(verify, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)), "common name", name))
    return -1;
  if (name.find('\0') != std::string::npos) return -1;
  return chssl_match_name(verify->server, name.c_str());
}

int chssl_verify_callback(int, X509_STORE_CTX* store) {
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const int error = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* verify = ssl ? static_cast<const chssl_verify_ctx*>(SSL_get_app_data(ssl)) : nullptr;
  if (!verify) return 0;  // a handle that is not ours: nothing to check the server against
  if (depth > 0 && depth > root_depth(verify)) set_root_depth(verify, depth);

  char subject[512];
  char issuer[512];
  char fingerprint[2 * EVP_MAX_MD_SIZE + 1];
  const X509_NAME* subject_name = certificate ? X509_get_subject_name(certificate) : nullptr;
  const X509_NAME* issuer_name = certificate ? X509_get_issuer_name(certificate) : nullptr;
  name_text(subject_name, subject, sizeof subject);
  name_text(issuer_name, issuer, sizeof issuer);
  fingerprint_text(certificate, fingerprint, sizeof fingerprint);
  const char* result_text = X509_verify_cert_error_string(error);
  if (std::strcmp(subject, issuer) == 0)
    chssl_log(verify,
              "Got certificate for '%s' at depth %d with default result '%s'. Subject and Issuer: '%s', "
              "Fingerprint: '%s'",
              chssl_server(verify), depth, result_text, subject, fingerprint);
  else
    chssl_log(verify,
              "Got certificate for '%s' at depth %d with default result '%s'. Subject: '%s', Issuer: '%s', "
              "Fingerprint: '%s'",
              chssl_server(verify), depth, result_text, subject, issuer, fingerprint);

  if (error != X509_V_OK && error != X509_V_ERR_UNABLE_TO_GET_CRL) return reject(verify, store, error);

  chssl_log(verify, "Checking certificate at depth %d, root depth is %d.", depth, root_depth(verify));
  if (subject_name && issuer_name && X509_NAME_cmp(subject_name, issuer_name) != 0) {
    chssl_log(verify, "Certificate Subject and Issuers are different.");
  } else if (depth < root_depth(verify)) {
    // Self-signed, yet not the end of the chain.
    return reject(verify, store, X509_V_ERR_APPLICATION_VERIFICATION);
  } else {
    chssl_log(verify, "Ignore certificate with the same Subject and Issuer at depth %d.", depth);
  }

  if (depth > 0) {
    chssl_log(verify, "Accepting certificate at non-zero depth.");
    return 1;
  }
  set_root_depth(verify, -1);
  if (verify->verify_host != 1) {
    chssl_log(verify, "Server identity validation is disabled, accepting certificate.");
    chssl_log(verify,
              "Warning: certificatevalidate is \"no\": any certificate issued by the configured CA is "
              "accepted for any server name, '%s' included.",
              chssl_server(verify));
    return 1;
  }
  if (chssl_check_host(verify, certificate) == 0) {
    if (verify->identity_verified) *verify->identity_verified = 1;
    chssl_log(verify, "Server identity has been verified and accepted.");
    return 1;
  }
  if (verify->identity_verified) *verify->identity_verified = 0;
  return reject(verify, store, X509_V_ERR_HOSTNAME_MISMATCH);
}
