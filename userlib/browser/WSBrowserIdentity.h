#pragma once
// WSBrowserIdentity: the private key and certificate chain (PEM text) with which the browser websocket
// server identifies itself to the page, taken afresh for every TLS handshake.
//
// - Provisioned: when the settings name a certificate file and a key file ("wsbrowser-cert-file",
//   "wsbrowser-key-file", plain PEM installed with the application), both are read at every
//   handshake, so that replaced files serve from the next connection on. A setting that names only
//   one of the two gives no identity (an error line).
// - Its own: otherwise the server's own pair, "cert.pem" and "key.pem" in the folder "browser" of the
//   application's folder of the user's data folder (platform::applicationDataFolder(); the tests give
//   another folder in its place), sealed and owner-only like the local link's (SelfSignedCertificateFiles), made on first
//   use: RSA 2048 (the listener's TLS 1.2 suites are the RSA ones), self-signed, CN "localhost",
//   subject alternative names localhost, 127.0.0.1 and ::1, server authentication only, a random
//   serial, valid for 365 days. It is made anew when less than 30 days of it remain and when it cannot
//   be read or its key is not the certificate's. A checked pair is kept in memory and checked again
//   an hour later (by the clock given), so a handshake seldom touches the disk.
//
// No key is built into the program. Failures are logged on "WSBrowserIdentity" and give empty texts,
// with which the handshake fails; nothing throws but std::bad_alloc. Thread-safe: the server prepares
// its own pair on the listening thread before it listens and reads it on the I/O thread.

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/SelfSignedCertificateFiles.h"

class WSCryptography;

class WSBrowserIdentity {
 public:
  struct Pem {
    std::string keyPem;
    std::string chainPem;
  };
  using Clock = SelfSignedCertificateFiles::Clock;

  static constexpr const char* kFolderName = "browser";
  static constexpr const char* kCertificateFileName = "cert.pem";
  static constexpr const char* kKeyFileName = "key.pem";
  static constexpr long kValiditySeconds = 365L * 24 * 3600;
  static constexpr long kRenewalMargin = 30L * 24 * 3600;
  static constexpr long kRecheckSeconds = 3600;

  // `folder` empty: the application's folder of the user's data folder. `clock` empty: the system
  // clock. `cryptography` empty: the installation's keys.
  explicit WSBrowserIdentity(std::string folder = "", Clock clock = Clock(),
                             std::shared_ptr<const WSCryptography> cryptography = nullptr);

  // The identity for a handshake now: the provisioned files when either setting is not empty, else
  // the server's own pair (made or renewed first when due).
  Pem current(const std::string& certificateFile, const std::string& keyFile);

  static SelfSignedCertificateFiles::Profile profile();

 private:
  Pem own();
  std::time_t now() const;

  const std::string folder_;
  const Clock clock_;
  const std::shared_ptr<const WSCryptography> cryptography_;
  LoggerPtr log_;
  std::mutex mutex_;  // cached_, recheckAt_
  Pem cached_;
  std::time_t recheckAt_ = 0;
};
