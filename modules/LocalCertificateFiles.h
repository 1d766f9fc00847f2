#pragma once
// LocalCertificateFiles: how every program reads the local link's certificate and key, the two sealed
// PEM files "cert.pem" and "key.pem" of the application's "openssl" folder that the transfer client
// writes (see WSCertGenerator).
//
// read gives both PEM texts as one pair. The transfer client replaces the two files by two renames
// right after each other, so a reader that reads between them holds a new key with an old certificate;
// read therefore checks that the key is the certificate's and, when it is not, reads both again after
// a short pause, up to three times in all. While one of the two files is still missing (a first start:
// the transfer client writes them before it listens) neither is read, nothing is logged, both texts are
// empty and `written` is false. A file that does not open under the installation's key gives an empty
// text; a pair that still does not match is returned as read (the
// TLS set-up then fails as for any unusable file, and the next attempt reads again).
//
// Readers never delete or change the files: a failed read may be a moment of a rewrite, and only the
// transfer client repairs them. Never throws but std::bad_alloc; safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class AppEnvironment;
class WSCryptography;

struct LocalCertificatePair {
  std::string certificatePem;
  std::string keyPem;
  // Both files were there: false at a first start, before the transfer client has written them.
  bool written = false;
};

class LocalCertificateFiles {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // `cryptography` empty: the installation's keys; `pause` empty: the thread sleeps.
  explicit LocalCertificateFiles(std::shared_ptr<AppEnvironment> environment,
                                 std::shared_ptr<const WSCryptography> cryptography = nullptr,
                                 Pause pause = Pause());

  LocalCertificatePair read() const;
  // One read of both files, unchecked.
  LocalCertificatePair readOnce() const;

  // Whether both texts are PEM, the key a private key and the certificate's public key its own.
  static bool matches(const std::string& certificatePem, const std::string& keyPem);

  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kRetryPause{20};

 private:
  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<const WSCryptography> cryptography_;
  Pause pause_;
};
