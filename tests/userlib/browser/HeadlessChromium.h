#pragma once
// Headless Chromium for the page tests: Debian's chromium, started by process id in a process group
// of its own with a throw-away profile, and ended by that id (the group: the browser and the helper
// processes it started, nothing else). Nothing leaves the machine: background networking is off and
// every address but the loopback ones (which Chromium never sends to a proxy) goes to a dead proxy,
// a port of 127.0.0.1 that is bound and never listens. The page's server certificate is trusted by
// its key (--ignore-certificate-errors-spki-list). As root it runs with --no-sandbox, otherwise with
// its sandbox.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/PemObjects.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

class HeadlessChromium {
 public:
  // The chromium program on PATH, "" when none is installed.
  static std::string program() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
      const std::size_t end = folders.find(':', start);
      const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::string candidate = (folder.empty() ? "." : folder) + "/chromium";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return "";
  }

  // Base64 of the SHA-256 of the certificate's subject public key information.
  static std::string spkiHash(const std::string& certificatePem) {
    const test_pem::CertPtr certificate = test_pem::readCertificate(certificatePem);
    unsigned char* der = nullptr;
    const int length = certificate ? i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der) : -1;
    if (length <= 0) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char encoded[64];
    const int written = EVP_EncodeBlock(encoded, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written));
  }

  HeadlessChromium() {
    deadProxy_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (deadProxy_ >= 0 && ::bind(deadProxy_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(deadProxy_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      deadProxyPort_ = ntohs(address.sin_port);
  }
  ~HeadlessChromium() {
    stop();
    if (deadProxy_ >= 0) ::close(deadProxy_);
  }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url`, trusting the server key of `trustedCertificatePem`, with `extra` arguments before the
  // address ("--screenshot=<file>", which makes the browser exit once the page is drawn); false when it
  // could not start.
  bool open(const std::string& url, const std::string& trustedCertificatePem,
            const std::vector<std::string>& extra = {}) {
    if (deadProxyPort_ == 0) return false;
    std::vector<std::string> texts = {program(),
                                      "--headless=new",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-extensions",
                                      "--proxy-server=127.0.0.1:" + std::to_string(deadProxyPort_),
                                      "--user-data-dir=" + profile_.path() + "/profile",
                                      "--ignore-certificate-errors-spki-list=" + spkiHash(trustedCertificatePem)};
    if (::geteuid() == 0) texts.push_back("--no-sandbox");
    texts.insert(texts.end(), extra.begin(), extra.end());
    texts.push_back(url);
    pid_ = startProgram(std::move(texts), outputFile(), true);
    return pid_ > 0;
  }

  // Ends the browser's process group (its id is the browser's process id): SIGTERM, then, once the
  // browser has exited or a few seconds passed, SIGKILL for whatever of the group is left. The browser
  // is reaped only after that, so the group's id cannot have passed to another process meanwhile.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < giveUp) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Whether the browser has exited by itself (it stays unreaped until stop).
  bool exited() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  std::string outputFile() const { return profile_.file("chromium.log"); }
  std::string output() const { return profile_.read("chromium.log"); }

 private:
  TempFolder profile_;
  int deadProxy_ = -1;
  std::uint16_t deadProxyPort_ = 0;
  pid_t pid_ = -1;
};
