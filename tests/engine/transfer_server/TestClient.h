#pragma once
// A hand-written client for the tests of the test transfer server: a blocking loopback socket that
// speaks the engine's lines and elements byte by byte, with OpenSSL for the client side of TLS (it
// trusts only the server's test CA and checks the name "localhost"). Every read gives up after ten
// seconds, so a server that stays silent fails the test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http/SocketBio.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/engine/transfer_server/WireCodec.h"
#include "tests/support/LoopbackSocket.h"

class TestClient {
 public:
  explicit TestClient(std::uint16_t port) : fd_(connectLoopback(port)) {
    if (fd_ < 0) throw std::runtime_error("test client: connect failed");
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~TestClient() {
    freeTls();
    if (context_) SSL_CTX_free(context_);
    ::close(fd_);
  }
  // Reads give up after this long (ten seconds unless set).
  void setReadTimeout(std::chrono::milliseconds limit) {
    timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool sendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long count = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                              : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (count <= 0) return false;
      done += static_cast<std::size_t>(count);
    }
    return true;
  }
  bool sendLine(const std::string& line) { return sendRaw(line + "\n"); }
  bool sendElement(int type, int stream, const std::string& payload = std::string()) {
    return sendRaw(wire::element(type, stream, payload));
  }

  // The next line without its line feed; "<closed>" when the connection ended (or TLS ended with a
  // close_notify: then `tlsClosed()` is true) and "<timeout>" after ten silent seconds.
  std::string readLine() {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      const int got = fill();
      if (got == 0) return "<closed>";
      if (got < 0) return "<timeout>";
    }
  }
  // Exactly count bytes, or fewer when the connection ended first.
  std::string readBytes(std::size_t count) {
    while (buffer_.size() < count && fill() > 0) {
    }
    const std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, std::min(count, buffer_.size()));
    return bytes;
  }
  // The next element, or type -1 when the connection ended first.
  struct Element {
    int type = -1;
    int stream = -1;
    std::string payload;
  };
  Element readElement() {
    const std::string head = readBytes(4);
    Element element;
    if (head.size() < 4) return element;
    const std::size_t length = (std::size_t{static_cast<unsigned char>(head[2])} << 8) | static_cast<unsigned char>(head[3]);
    element.payload = readBytes(length);
    if (element.payload.size() < length) return element;
    element.type = static_cast<unsigned char>(head[0]);
    element.stream = static_cast<unsigned char>(head[1]);
    return element;
  }
  // True when the peer closed the socket (or the TLS layer's connection ends with it).
  bool waitForClose() {
    for (;;) {
      const int got = fill();
      if (got == 0) return true;
      if (got < 0) return false;
      buffer_.clear();
    }
  }

  // The client side of a TLS handshake that trusts caPem. Empty on success, else the reason.
  std::string startTls(const std::string& caPem, const std::string& cipherList = "DEFAULT") {
    if (!context_) {
      context_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_security_level(context_, 0);
      BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
      X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), ca);
      X509_free(ca);
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    }
    freeTls();
    tlsClosed_ = false;
    ssl_ = SSL_new(context_);
    SSL_set_cipher_list(ssl_, cipherList.c_str());
    SSL_set1_host(ssl_, "localhost");
    // Sends with MSG_NOSIGNAL: a server that went away mid-write gives an error, never SIGPIPE.
    BIO* bio = rest::net::newSocketBio(fd_);
    SSL_set_bio(ssl_, bio, bio);
    if (SSL_connect(ssl_) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      freeTls();
      return text;
    }
    return std::string();
  }
  std::string cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : "plain"; }
  std::string version() const { return ssl_ ? SSL_get_version(ssl_) : "plain"; }
  bool tlsClosed() const { return tlsClosed_; }
  // Stops using TLS: with answer, this side's close_notify goes out first (the server must skip it).
  void endTls(bool answer) {
    if (ssl_ && answer) SSL_shutdown(ssl_);
    freeTls();
  }
  // The plain traffic of the "off" mode: the TLS layer is forgotten without an alert.
  void dropTls() {
    if (ssl_) SSL_set_quiet_shutdown(ssl_, 1);
    freeTls();
  }

  // The password encrypted with the RSA key of the certificate in PEM (PKCS#1 v1.5), in Base64.
  static std::string userdataFor(const std::string& certificatePem, const std::string& password) {
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string base64 = encryptWith(certificate, password);
    X509_free(certificate);
    return base64;
  }

  // The ITC word this client announced ("high" unless set; connectAndLogOn sets it): "off" makes the
  // logon and everything after it plain.
  void setItcWord(const std::string& word) { itc_ = word; }

  // The logon after the handshake; true when the server answered "userdata-ok".
  bool logOn(const std::string& user, const std::string& password, const std::string& itcBlock = "a=1\\nb=2\\n") {
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    const std::string encrypted = encryptWith(certificate, password);
    X509_free(certificate);
    if (itc_ == "off") dropTls();
    sendLine("user \"" + user + "\" version=24");
    if (readLine() != "user=" + user || readLine() != "version=24" || readLine().compare(0, 7, "domain=") != 0) return false;
    if (!itcBlock.empty()) sendLine("itc_param " + itcBlock);
    sendLine("userdata " + encrypted);
    for (;;) {
      const std::string answer = readLine();
      if (answer.compare(0, 10, "itc_param ") == 0) continue;
      return answer == "userdata-ok";
    }
  }

  // connect, "initiateSSLhandshake", TLS and the logon; true when all of it passed.
  bool connectAndLogOn(const TransferServer& server, const std::string& itcWord = "high",
                       const std::string& user = "tester", const std::string& password = "secret") {
    itc_ = itcWord;
    if (!sendLine("connect localhost itc " + itcWord) || readLine() != "initiateSSLhandshake") return false;
    if (!startTls(server.caCertificatePem(), itcWord == "high" ? "DEFAULT" : "NULL:@SECLEVEL=0").empty()) return false;
    return logOn(user, password);
  }

  // The agent's TLS restart as the engine follows it: "launching execution interface", the end of
  // TLS, "reinitializeSSL" in plain text and a new handshake. True when all of it passed.
  bool followTlsRestart(const TransferServer& server, bool answerCloseNotify = false) {
    if (readLine() != "launching execution interface") return false;
    if (readLine() != "<closed>" || !tlsClosed_) return false;
    endTls(answerCloseNotify);
    if (readLine() != "reinitializeSSL") return false;
    return startTls(server.caCertificatePem(), itc_ == "high" ? "DEFAULT" : "NULL:@SECLEVEL=0").empty();
  }

  // The engine's side of a logged-on control channel up to "#agent_started": the ZDX_ lines,
  // "execute" with the role ("target" for an upload, "source" for a download), the agent's TLS
  // restart (not in "off"), "#agent_do_heartbeats", "#get_package", the package lines and
  // "End_Of_Transaction". The data port the agent announced, or -1 when the exchange went wrong.
  int startAgent(const TransferServer& server, const std::string& role, const std::vector<std::string>& package,
                 bool answerCloseNotify = false) {
    for (const char* line : {"ZDX_LOGBASE=session", "ZDX_AGENT_PROTOCOL=24", "ZDX_MASTER_HOST=client",
                             "ZDX_MASTER_USER=\"me\"", "ZDX_MASTER_SYSTEM_TYPE=windows", "ZDX_USE_DATACHANNEL=yes",
                             "ZDX_STREAM_TERM_MSG_SUPPORT=yes", "ZDX_STATISTICS_PERIOD=1", "ZDX_HEARTBEATS=REQUESTED"})
      sendLine(line);
    sendLine("execute zdx_file_agnt -" + role + " -sslauth serveronly -encryption " + itc_ +
             " -slave -streams 2 -cleanlogs ");
    if (itc_ != "off" && !followTlsRestart(server, answerCloseNotify)) return -1;
    if (readLine() != "#agent_do_heartbeats" || readLine() != "#get_package") return -1;
    for (const std::string& line : package) sendLine(line);
    sendLine("End_Of_Transaction");
    if (readLine() != "hostname: localhost") return -1;
    const std::string port = readLine();
    if (port.compare(0, 19, "data_channel_port: ") != 0 || readLine() != "#agent_started") return -1;
    return std::stoi(port.substr(19));
  }

  // The engine's side of a logged-on data channel up to the binary phase: "agent_portconnect", the
  // agent's TLS restart (not in "off") and "#data_channel_started".
  bool startDataChannel(const TransferServer& server, int port, bool answerCloseNotify = false) {
    sendLine("agent_portconnect " + std::to_string(port));
    if (itc_ != "off" && !followTlsRestart(server, answerCloseNotify)) return false;
    return readLine() == "#data_channel_started";
  }

 private:
  static std::string encryptWith(X509* certificate, const std::string& password) {
    EVP_PKEY* key = X509_get_pubkey(certificate);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(password.data());
    EVP_PKEY_encrypt(context, nullptr, &length, in, password.size());
    std::string out(length, '\0');
    EVP_PKEY_encrypt(context, reinterpret_cast<unsigned char*>(&out[0]), &length, in, password.size());
    out.resize(length);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return wire::base64Encode(out);
  }

  // Bytes read into the buffer: > 0 some, 0 closed, -1 timed out.
  int fill() {
    char chunk[16384];
    long count;
    if (ssl_ && !tlsClosed_) {
      count = SSL_read(ssl_, chunk, sizeof chunk);
      if (count <= 0) {
        const int kind = SSL_get_error(ssl_, static_cast<int>(count));
        if (kind == SSL_ERROR_ZERO_RETURN) tlsClosed_ = true;
        else if (kind == SSL_ERROR_WANT_READ) return -1;
        else if (kind == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        return 0;
      }
    } else {
      count = ::recv(fd_, chunk, sizeof chunk, 0);
      if (count < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
      if (count == 0) return 0;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return 1;
  }
  void freeTls() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
  }

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tlsClosed_ = false;
  std::string itc_ = "high";
  std::string buffer_;
};
