/*
 * Decides whether a TLS server is accepted and puts TLS failures into words. setupVerification
 * installs verifyCertificate in a context and stores the host name there; during the handshake the
 * callback takes the name back out and, for the server's own certificate, calls checkHostName.
 * From there a name goes through matchesWithDotToggled and hostNameMatches down to patternMatches,
 * which compares single labels. These comparisons return 0 for a match and -1 otherwise, whereas
 * the callback returns 1 to accept. The error texts and certificateDaysLeft stand apart from this
 * path.
 */
#include "http/CertificateVerification.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http/DescribeCertificate.h"

namespace SSLhelper {

// Listed in order of preference: the AES-256 suites come before the AES-128 ones, and within each
// group those with an ECDHE key exchange come first.
const char* const cipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA256:"
    "AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256:"
    "AES128-SHA256:AES128-SHA";

namespace {

constexpr std::size_t nameLimit = 512;  // names are compared only when 1 to 511 bytes long

// Folds ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool usableLength(std::size_t length) { return length > 0 && length < nameLimit; }

// Compares, then retries with the host name's final dot toggled.
int matchesWithDotToggled(const std::string& hostName, const std::string& certificateName) {
  // The host name must not be empty, because back() is called on it below; checkHostName ensures
  // this through usableLength. The second try lets "example.com" match a certificate for
  // "example.com.", whose part from the first dot on differs at first.
  if (hostNameMatches(hostName, certificateName) == 0) return 0;
  const std::string toggled =
      hostName.back() == '.' ? hostName.substr(0, hostName.size() - 1) : hostName + ".";
  return hostNameMatches(toggled, certificateName);
}

// The whole stored text of an ASN.1 string; false when it is missing or too long or short to compare.
bool storedName(const ASN1_STRING* value, std::string& name) {
  if (!value) return false;
  const unsigned char* data = ASN1_STRING_get0_data(value);
  const int length = ASN1_STRING_length(value);
  if (!data || length <= 0 || !usableLength(static_cast<std::size_t>(length))) return false;
  // Copies by the stored length instead of stopping at a zero byte, so that hostNameMatches sees
  // such a byte and refuses the name.
  name.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return true;
}

// Matches one character against the set that starts after "[" at pattern[p]; sets p past the "]".
// False for a set without its closing "]".
bool setMatches(const std::string& pattern, std::size_t& p, char c, bool& matched) {
  // In "[a-c-e]" the range a to c is taken first, the second dash is skipped, and e is a single
  // member: a, b, c and e match, d and the dash do not.
  bool negated = false;
  if (p < pattern.size() && pattern[p] == '^') {
    negated = true;
    ++p;
  }
  const char folded = lower(c);
  bool inSet = false;
  bool haveMember = false;
  char previous = 0;
  for (; p < pattern.size() && pattern[p] != ']'; ++p) {
    const char member = lower(pattern[p]);
    // A dash forms a range only between two members. Right before the closing bracket, as in
    // "[a-]", it falls through and counts as a member itself.
    if (member == '-' && haveMember && p + 1 < pattern.size() && pattern[p + 1] != ']') {
      const char last = lower(pattern[++p]);
      const auto from = static_cast<unsigned char>(previous);
      const auto to = static_cast<unsigned char>(last);
      const auto value = static_cast<unsigned char>(folded);
      if (value >= from && value <= to) inSet = true;
      // The end of a range cannot start another one, so a dash that follows it is skipped.
      haveMember = false;
      continue;
    }
    if (member == '-' && !haveMember) continue;  // a dash that follows no member stands for nothing
    if (member == folded) inSet = true;
    previous = member;
    haveMember = true;
  }
  // The pattern ended without a closing bracket; matched is left unset, so the caller must look at
  // the return value first.
  if (p >= pattern.size()) return false;
  ++p;  // past "]"
  matched = inSet != negated;
  return true;
}

}  // namespace

bool setupVerification(ssl_ctx_st* context, const char* hostName) {
  if (!context) return false;
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3);
  if (SSL_CTX_set_cipher_list(context, cipherList) != 1) return false;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCertificate);
  // Only the pointer is stored. verifyCertificate reads it back through the SSL object's context,
  // so all connections made from one context are checked against the same host name.
  SSL_CTX_set_app_data(context, const_cast<char*>(hostName));
  return true;
}

int verifyCertificate(int preverifyOk, x509_store_ctx_st* storeContext) {
  // A failure found by the library's own chain check stands: nothing below can turn it into an
  // acceptance.
  if (preverifyOk == 0) return 0;
  const int depth = X509_STORE_CTX_get_error_depth(storeContext);
  X509* certificate = X509_STORE_CTX_get_current_cert(storeContext);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* hostName = ssl ? static_cast<const char*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;

  describeCertificate("Verifying cert for '" + std::string(hostName ? hostName : "") +
                          "' at depth: " + std::to_string(depth) + ",",
                      certificate, false, true);
  // Depth 0 is the server's own certificate. The issuers above it need a valid chain but do not
  // name the host.
  if (depth > 0) return 1;
  // A missing host name gives -1 here, so the connection is refused rather than accepted
  // unchecked.
  if (checkHostName(certificate, hostName) == 0) return 1;
  // Records the reason, as the library has found no error itself at this point and the
  // verification result would not name the mismatch.
  X509_STORE_CTX_set_error(storeContext, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

int checkHostName(x509_st* certificate, const char* hostName) {
  if (!certificate || !hostName) return -1;
  const std::string host(hostName);
  const bool hostUsable = usableLength(host.size());

  bool hasDnsName = false;
  bool matched = false;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    const int count = sk_GENERAL_NAME_num(names);
    for (int i = 0; i < count && !matched; ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
      if (entry->type != GEN_DNS) continue;
      // Set before the name is tested, so a DNS entry that is too long to compare still rules out
      // the common name. Entries of other kinds, such as IP addresses, do not count.
      hasDnsName = true;
      std::string name;
      if (!hostUsable || !storedName(entry->d.dNSName, name)) continue;
      matched = matchesWithDotToggled(host, name) == 0;
    }
    // The decoded list belongs to this function. storedName copies each text, so nothing points
    // into the list after this.
    GENERAL_NAMES_free(names);
  }
  if (matched) return 0;
  // The common name stands in only for a certificate that names no DNS host at all.
  if (hasDnsName || !hostUsable) return -1;

  X509_NAME* subject = X509_get_subject_name(certificate);
  // Starting from -1 finds the first common name of the subject; further ones are not looked at.
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return -1;
  std::string commonName;
  if (!storedName(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)), commonName)) return -1;
  return matchesWithDotToggled(host, commonName);
}

int hostNameMatches(const std::string& hostName, const std::string& pattern) {
  // A name with a zero byte in it is never a host name.
  if (hostName.find('\0') != std::string::npos || pattern.find('\0') != std::string::npos) return -1;
  const auto hostDot = hostName.find('.');
  const auto patternDot = pattern.find('.');
  // Two names without a dot are compared as a whole, so "localhost" matches the pattern "local*".
  if (hostDot == std::string::npos && patternDot == std::string::npos) return patternMatches(hostName, pattern);
  if (hostDot == std::string::npos || patternDot == std::string::npos) return -1;
  if (!equalIgnoringCase(hostName.substr(hostDot), pattern.substr(patternDot))) return -1;
  constexpr std::size_t labelLimit = nameLimit - 1;
  return patternMatches(hostName.substr(0, std::min(hostDot, labelLimit)),
                        pattern.substr(0, std::min(patternDot, labelLimit)));
}

int patternMatches(const std::string& text, const std::string& pattern) {
  // Glob matching with one back-tracking point: every token but "*" matches exactly one character, so
  // retrying only the last "*" finds a match whenever one exists, in O(text * pattern) steps.
  std::size_t t = 0;
  std::size_t p = 0;
  // npos means that no "*" has been met yet, so a mismatch is final. Otherwise starPattern is the
  // position of the last "*" and starText the first text position after what it has taken.
  std::size_t starPattern = std::string::npos;
  std::size_t starText = 0;
  for (;;) {
    bool matched = false;
    // A pattern that is used up while text remains counts as a mismatch and may still be saved by
    // an earlier "*".
    if (p == pattern.size()) {
      if (t == text.size()) return 0;
    } else if (pattern[p] == '*') {
      // A run of "*" matches what one does, and a "*" may match nothing, also at the end of the text.
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return 0;
      starPattern = p - 1;
      starText = t;
      continue;
    } else {
      // Backing up would not help here: the tokens still open need at least one more character,
      // and a longer "*" leaves even less text.
      if (t == text.size()) return -1;
      std::size_t next = p + 1;
      switch (pattern[p]) {
        case '?':
          matched = true;
          break;
        case '[':
          // An unclosed set makes the whole pattern fail at once, without trying the last "*"
          // again; so does a final backslash below.
          if (!setMatches(pattern, next, text[t], matched)) return -1;
          break;
        case '\\':
          if (next == pattern.size()) return -1;
          matched = lower(pattern[next++]) == lower(text[t]);
          break;
        default:
          matched = lower(pattern[p]) == lower(text[t]);
          break;
      }
      if (matched) {
        p = next;
        ++t;
        continue;
      }
    }
    // Mismatch: let the last "*" take one more character, while text remains for the rest.
    if (starPattern == std::string::npos || starText >= text.size()) return -1;
    // For "*ab" on "aab", "*" first takes nothing, "a" matches, and "b" meets the second "a". The
    // "*" then takes one character, and matching resumes at text position 1, where "ab" fits.
    t = ++starText;
    p = starPattern + 1;
  }
}

std::string verifyErrorText(const std::string& prefix, long code) {
  const char* reason = X509_verify_cert_error_string(code);
  std::string text;
  if (reason && *reason) {
    text = reason;
  } else {
    char buffer[256];
    ERR_error_string_n(static_cast<unsigned long>(code), buffer, sizeof buffer);
    text = buffer;
  }
  return prefix + ": " + text + " (" + std::to_string(code) + ")";
}

std::string sslErrorText(const std::string& message, unsigned long errorCode) {
  char buffer[256];
  ERR_error_string_n(errorCode, buffer, sizeof buffer);
  std::string text = message + ": " + buffer + "(" + std::to_string(errorCode) + ") | ";
  // Empties the error queue of this thread, oldest entry first, until ERR_get_error returns 0. An
  // errorCode that the caller has not taken off the queue would be listed a second time.
  while (const unsigned long queued = ERR_get_error()) {
    ERR_error_string_n(queued, buffer, sizeof buffer);
    text += std::string(" - ") + buffer + "\n";
  }
  return text;
}

long certificateDaysLeft(const std::string& pemText) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) throw std::runtime_error("BIO_new failed");
  if (BIO_puts(bio.get(), pemText.c_str()) < 0) throw std::runtime_error("BIO_puts failed");
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_free);
  if (!certificate) throw std::runtime_error("PEM_read_bio_X509 failed (could not parse the cert)");
  // Points into the certificate, so it is not freed here and is valid only as long as the
  // certificate.
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
  if (!notAfter) throw std::runtime_error("X509_get0_notAfter failed");
  int days = 0;
  int seconds = 0;
  // The null start time stands for now. The remainder in seconds is dropped: 36 hours ahead gives
  // 1 day, 36 hours past gives -1.
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1) throw std::runtime_error("ASN1_TIME_diff failed");
  return days;
}

}  // namespace SSLhelper
