/*
 * Builds one line of text from a certificate's subject, issuer and optional SHA-256 digest and
 * logs it. The level is tested first, so a disabled level costs no name or digest work. The text
 * helpers return a fallback string when OpenSSL yields nothing, so the line is still written.
 */
#include "http/DescribeCertificate.h"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "logging/Logger.h"

namespace SSLhelper {
namespace {

const std::shared_ptr<logger::logger>& sslHelperLogger() {
  // The pointer is allocated once and never deleted, so the logger stays usable while other static
  // objects are destroyed at exit.
  static const auto* log = new std::shared_ptr<logger::logger>(logger::get_logger("SSLhelper"));
  return *log;
}

std::string nameText(const X509_NAME* name) {
  if (!name) return "unknown";
  // With a null buffer OpenSSL allocates the text itself, hence the OPENSSL_free after the copy.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (!text) return "unknown";
  std::string result(text);
  OPENSSL_free(text);
  return result;
}

std::string fingerprintText(const X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* sha256 = EVP_get_digestbyname("sha256");
  if (!sha256 || X509_digest(certificate, sha256, digest, &length) != 1) return "unknown";
  char buffer[256];
  std::size_t used = 0;
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the terminating zero must fit.
    if (sizeof buffer - used < 3 || std::snprintf(buffer + used, sizeof buffer - used, "%02x", digest[i]) != 2)
      return "failed to get fingerprint";
    // The terminating zero is not counted, so the next pair overwrites it: 32 digest bytes give 64
    // characters.
    used += 2;
  }
  return std::string(buffer, used);
}

}  // namespace

void describeCertificate(const std::string& prefix, x509_st* certificate, bool atTrace, bool withFingerprint) {
  const auto& log = sslHelperLogger();
  const logger::level level = atTrace ? logger::trace : logger::debug;
  if (!log->is_enabled(level)) return;

  const std::string subject = nameText(X509_get_subject_name(certificate));
  const std::string issuer = nameText(X509_get_issuer_name(certificate));
  std::string line = prefix;
  if (subject == issuer)
    line += " Subject and Issuer: '" + subject + "'";
  else
    line += " Subject: '" + subject + "', Issuer: '" + issuer + "'";
  if (withFingerprint) line += ", Fingerprint: '" + fingerprintText(certificate) + "'";

  if (atTrace)
    log->trace(line);
  else
    log->debug(line);
}

}  // namespace SSLhelper
