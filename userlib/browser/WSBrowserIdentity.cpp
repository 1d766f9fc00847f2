/*
 * Supplies the TLS key and chain for a handshake, either from two configured files or from a pair
 * that it makes and renews on disk. Requests enter at current: with both settings empty it turns
 * to own, otherwise it reads the files directly and caches nothing. own holds one lock over the
 * cache, the disk check, the making and the reading back, so concurrent handshakes do not make the
 * pair twice.
 */
#include "userlib/browser/WSBrowserIdentity.h"

#include <exception>
#include <utility>

#include "common/WSCryptography.h"
#include "modules/LocalCertificateFiles.h"
#include "platform/ErrorText.h"
#include "platform/ReadWholeFile.h"
#include "platform/UserDataFolder.h"

namespace {

std::string text(const WSCryptography::bytes_t& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

WSBrowserIdentity::WSBrowserIdentity(std::string folder, Clock clock, std::shared_ptr<const WSCryptography> cryptography)
    : folder_(std::move(folder)),
      clock_(std::move(clock)),
      cryptography_(cryptography ? std::move(cryptography) : std::make_shared<const WSCryptography>()),
      log_(logger::get_logger("WSBrowserIdentity")) {}

SelfSignedCertificateFiles::Profile WSBrowserIdentity::profile() {
  SelfSignedCertificateFiles::Profile made;
  made.subject = {{"O", "Tessarin Inc."}, {"CN", "localhost"}};
  made.serial = 0;
  made.validitySeconds = kValiditySeconds;
  made.extensions = {{"basicConstraints", "critical,CA:FALSE"},
                     {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                     {"extendedKeyUsage", "serverAuth"},
                     {"subjectAltName", "DNS:localhost,IP:127.0.0.1,IP:::1"}};
  made.renewalMargin = kRenewalMargin;
  return made;
}

std::time_t WSBrowserIdentity::now() const { return clock_ ? clock_() : std::time(nullptr); }

WSBrowserIdentity::Pem WSBrowserIdentity::current(const std::string& certificateFile, const std::string& keyFile) {
  if (certificateFile.empty() && keyFile.empty()) return own();
  if (certificateFile.empty() || keyFile.empty()) {
    log_->error("SSL_WS: the browser server's TLS identity needs both \"wsbrowser-cert-file\" and "
                "\"wsbrowser-key-file\"; only one is set");
    return {};
  }
  Pem pem;
  for (const auto& [path, target] : {std::pair<const std::string*, std::string*>{&certificateFile, &pem.chainPem},
                                     {&keyFile, &pem.keyPem}}) {
    const int error = platform::readWholeFile(*path, *target);
    if (error != 0) {
      log_->error("SSL_WS: cannot read the browser server's TLS file ", *path, ": ", platform::errorText(error));
      // Drops a file already read, so the caller never gets the chain without the key.
      return {};
    }
  }
  return pem;
}

WSBrowserIdentity::Pem WSBrowserIdentity::own() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::time_t current = now();
  // A pair checked at time t is served up to t + 3599 and checked again at t + 3600. An empty key
  // means that nothing is cached.
  if (!cached_.keyPem.empty() && current < recheckAt_) return cached_;
  // Cleared before the check, so a failure below leaves no old pair behind and the next call
  // starts over.
  cached_ = Pem();

  std::string folder = folder_;
  if (folder.empty()) {
    try {
      folder = platform::applicationDataFolder();
    } catch (const std::exception& e) {
      log_->error("SSL_WS: no folder for the browser server's certificate: ", e.what());
      return {};
    }
  }
  folder += std::string("/") + kFolderName;
  SelfSignedCertificateFiles files(profile(), fileops::FilePath(folder + "/" + kKeyFileName),
                                   fileops::FilePath(folder + "/" + kCertificateFileName), log_, clock_, cryptography_);
  if (!files.checkCertificates()) {
    log_->info("SSL_WS: making the browser server's certificate in ", folder);
    files.createCertificates();
  }
  // Read back from disk whether the pair is old or new. The result of createCertificates is not
  // looked at; the match of key and certificate decides, and only a matching pair reaches the
  // cache.
  Pem pem;
  pem.chainPem = text(cryptography_->decryptFile(files.certificateFile()));
  pem.keyPem = text(cryptography_->decryptFile(files.keyFile()));
  if (!LocalCertificateFiles::matches(pem.chainPem, pem.keyPem)) {
    log_->error("SSL_WS: the browser server's certificate could not be made in ", folder);
    return {};
  }
  cached_ = pem;
  recheckAt_ = current + kRecheckSeconds;
  return pem;
}
