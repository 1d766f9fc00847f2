#pragma once
// A small secure websocket client for the listener tests: a TCP connection to 127.0.0.1 from a chosen
// loopback source address, a TLS handshake without certificate checks (presenting a client
// certificate when given one, offering only the protocol versions and suites it is told to), the
// opening handshake, and single unfragmented frames. Every read gives up after 10 s, so a failing test
// cannot hang.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/SocketBio.h"
#include "tests/support/PemObjects.h"

class WsTestClient {
 public:
  struct Frame {
    int opcode = 0;
    std::string payload;
    // For a close frame: its code (0 when it carries none) and reason.
    int closeCode() const {
      return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 0;
    }
    std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
  };

  WsTestClient() = default;
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;
  ~WsTestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Presents this certificate and key (PEM) in the handshakes of later connects.
  void useCertificate(const std::string& certificatePem, const std::string& keyPem) {
    certificatePem_ = certificatePem;
    keyPem_ = keyPem;
  }

  // Offers only the protocol versions up to `maxVersion` (TLS1_1_VERSION, ...) and, for TLS 1.2 and
  // below, only the suites of `cipherList`, in later connects. Versions below TLS 1.2 need the cipher
  // library's lowest security level, which this sets for them.
  void offer(int maxVersion, const std::string& cipherList = "") {
    maxVersion_ = maxVersion;
    cipherList_ = cipherList;
  }

  // TCP from `source` to 127.0.0.1:port, then TLS; false when either fails. With TLS 1.3 a server that
  // refuses the client's certificate says so only after the handshake: the next read then fails.
  bool connect(std::uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    context_ = SSL_CTX_new(TLS_client_method());
    if (!certificatePem_.empty() && !test_pem::useCertificateAndKey(context_, certificatePem_, keyPem_)) return false;
    if (maxVersion_ != 0) {
      SSL_CTX_set_min_proto_version(context_, 0);
      SSL_CTX_set_max_proto_version(context_, maxVersion_);
      if (maxVersion_ < TLS1_2_VERSION) SSL_CTX_set_security_level(context_, 0);
    }
    if (!cipherList_.empty() && SSL_CTX_set_cipher_list(context_, cipherList_.c_str()) != 1) return false;
    ssl_ = SSL_new(context_);
    // Sends with MSG_NOSIGNAL: a server that went away mid-write gives an error, never SIGPIPE.
    BIO* bio = rest::net::newSocketBio(fd_);
    SSL_set_bio(ssl_, bio, bio);
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) return true;
    failure_ = ERR_peek_last_error();
    return false;
  }

  // Why the last connect's handshake failed: the cipher library's reason code (for an alert of the
  // server, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, ...); 0 when it did not.
  int handshakeFailure() const { return ERR_GET_REASON(failure_); }

  // The certificate the server presented in the last handshake, as PEM ("" when none came).
  std::string peerCertificatePem() const {
    if (ssl_ == nullptr) return "";
    const test_pem::CertPtr peer(SSL_get1_peer_certificate(ssl_));
    return peer ? test_pem::certificatePem(peer.get()) : "";
  }

  // Sends the opening handshake with these header lines ("Name: value") besides the upgrade's own;
  // the HTTP status of the answer (0 when none came).
  int upgrade(const std::vector<std::string>& headers = {"Host: 127.0.0.1"}) {
    std::string request = "GET / HTTP/1.1\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    request +=
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write(request)) return 0;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    headers_ = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return headers_.size() > 12 ? std::stoi(headers_.substr(9, 3)) : 0;
  }
  const std::string& responseHeaders() const { return headers_; }
  // The TCP connection's descriptor (-1 before connect), to poll for the server's end of it.
  int descriptor() const { return fd_; }
  // Without waiting: whether the server sent anything past the TLS handshake's own records (a frame,
  // a close alert) or ended the connection. A TLS 1.3 session ticket is not counted.
  bool serverSpoke() {
    if (!buffer_.empty()) return true;
    if (ssl_ == nullptr) return fd_ < 0;
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char byte;
    const int got = SSL_peek(ssl_, &byte, 1);
    const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, got);
    ::fcntl(fd_, F_SETFL, flags);
    ERR_clear_error();
    return got > 0 || error != SSL_ERROR_WANT_READ;
  }

  bool sendText(const std::string& text) { return send(0x1, text); }
  // Answers (or starts) the closing handshake.
  bool sendClose(int code) {
    return send(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
  }

  // After the closing handshake, as a browser or library client does: reads until the server's TLS
  // close alert or the end of the connection, answers the alert and ends the TCP connection.
  void finishClose() {
    while (fill()) {
    }
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool send(int opcode, const std::string& text) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return write(frame);
  }

  // The next frame from the server (unmasked, not fragmented); false when the connection ended.
  bool readFrame(Frame& frame) {
    if (!need(2)) return false;
    frame.opcode = buffer_[0] & 0x0F;
    std::uint64_t length = buffer_[1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (!need(4)) return false;
      length = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
      header = 4;
    } else if (length == 127) {
      if (!need(10)) return false;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
      header = 10;
    }
    if (!need(header + length)) return false;
    frame.payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return true;
  }

 private:
  bool write(const std::string& data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  bool fill() {
    char chunk[4096];
    const int got = SSL_read(ssl_, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  bool need(std::size_t size) {
    while (buffer_.size() < size)
      if (!fill()) return false;
    return true;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  std::string headers_;
  std::string certificatePem_;
  std::string keyPem_;
  int maxVersion_ = 0;
  std::string cipherList_;
  unsigned long failure_ = 0;
};
