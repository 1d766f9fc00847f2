/*
 * Answers the expiry question through the HTTP code's certificate helper.
 */
#include "userlib/update/SSLUtils.h"

#include "http/CertificateVerification.h"

long SSLUtils::getDaysUntilExpiry(const std::string& pemText) { return SSLhelper::certificateDaysLeft(pemText); }
