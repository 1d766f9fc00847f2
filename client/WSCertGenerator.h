#pragma once
// WSCertGenerator: makes, checks and stores the RSA key and the self-signed certificate with which the
// transfer client's local websocket server runs TLS, and which the connecting programs present back
// as their own client certificate. The making, checking and storing are SelfSignedCertificateFiles';
// this class gives them the local link's files and profile.
//
// Files: "cert.pem" and "key.pem" in the owner-only (0700) "openssl" folder of the application's
// folder, sealed as SelfSignedCertificateFiles describes. Only the transfer client writes or repairs
// these files; readers take them with LocalCertificateFiles, which never deletes them.
//
// Profile of a new certificate: X.509 v3, serial 1, valid from now for 365 days (31 536 000 s), RSA
// 2048 with exponent 65537, subject C, ST, L, O "Tessarin Inc.", CN "TessarinApp" in this order, issuer
// the subject, no extensions, signed with SHA-256. A stored certificate passes the check until it
// expires. Log lines go to "WSCertGenerator".

#include <memory>

#include "common/FilePath.h"
#include "modules/SelfSignedCertificateFiles.h"

namespace client {

class WSCertGenerator : public SelfSignedCertificateFiles {
 public:
  // The files of the application folder `baseFolder`, sealed by `cryptography` (empty: the
  // installation's keys).
  explicit WSCertGenerator(const fileops::FilePath& baseFolder, Clock clock = Clock(),
                           std::shared_ptr<const WSCryptography> cryptography = nullptr);

  // The subject's state and town entries.
  static constexpr const char* kSubjectState = "Massachusetts";
  static constexpr const char* kSubjectLocality = "Boston";
  static constexpr long kValiditySeconds = 31536000;

  static Profile profile();
};

}  // namespace client
