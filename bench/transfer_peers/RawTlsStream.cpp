/*
 * Times one file through a TLS 1.2 connection between two threads of this process. The calling
 * thread opens the listener, starts the receiver thread, connects, and then pumps the file from
 * read to SSL_write, while the receiver counts what SSL_read gives it and may store it. The
 * receiver reports through variables captured by reference, which the sender reads only after
 * joining it. The clock stops after that join, so the time covers the receipt of the last byte and
 * not just its sending.
 */
#include "bench/transfer_peers/RawTlsStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Minimum and maximum are both set to 1.2 because the cipher list does not govern TLS 1.3, which
// would choose from its own suites. The context takes its own references to the certificate and
// the key, so the local ones are freed here.
SSL_CTX* context(bool server, const RsaCertificate& identity, const std::string& ciphers) {
  SSL_CTX* made = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(made, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(made, ciphers.c_str());
  if (server) {
    BIO* pem = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    pem = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    SSL_CTX_use_certificate(made, certificate);
    SSL_CTX_use_PrivateKey(made, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  return made;
}

}  // namespace

PeerRun runRawTlsStream(const RsaCertificate& identity, const std::string& ciphers, const std::string& source,
                        const std::string& destination, CorePair cores) {
  PeerRun result;
  SSL_CTX* server_context = context(true, identity, ciphers);
  SSL_CTX* client_context = context(false, identity, ciphers);
  // Listening starts before either thread goes on, so the client's connect can complete even if
  // the receiver has not reached accept yet.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  int64_t received = 0;
  bool stored = true;
  double receiverCpu = -1;
  std::thread receiver([&] {
    pinThisThread(cores.far);
    const int fd = ::accept(listener, nullptr, nullptr);
    const int out = destination.empty() ? -1 : ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    SSL* ssl = SSL_new(server_context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buffer(1 << 16);
      // SSL_read returns at most one record, 16384 bytes of plain text, so the buffer is not
      // filled by one call. The sender's close alert ends the loop with 0.
      for (int n; (n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
        received += n;
        if (out >= 0 && ::write(out, buffer.data(), static_cast<size_t>(n)) != n) stored = false;
      }
    }
    SSL_free(ssl);
    ::close(fd);
    if (out >= 0) ::close(out);
    // This clock counts from the thread's start, so farCpu includes the handshake, which the
    // sender's own measurement leaves out.
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    receiverCpu = static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
  });

  // The receiver is already running, so pinning this thread does not affect it; the caller gets
  // its old affinity back at the end.
  cpu_set_t saved;
  pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
  pinThisThread(cores.ours);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  SSL* ssl = SSL_new(client_context);
  SSL_set_fd(ssl, fd);
  const int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t sent = 0;
  if (SSL_connect(ssl) == 1 && input >= 0) {
    std::vector<char> buffer(64000);
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    bool written = true;
    // SSL_write cuts a full piece of 64000 bytes into three records of 16384 and one of 14848. A
    // failed write still adds n to sent, but it clears written, which ends the loop and makes the
    // run not ok.
    for (ssize_t n; written && (n = ::read(input, buffer.data(), buffer.size())) > 0; sent += n)
      written = SSL_write(ssl, buffer.data(), static_cast<int>(n)) == n;
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    receiver.join();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu = processCpuSeconds() - cpu;
    // An empty source counts as a failed run, because sent must be above 0.
    result.ok = written && stored && received == sent && sent > 0;
    result.farCpu = receiverCpu;
  } else {
    ERR_print_errors_fp(stderr);
    ::shutdown(fd, SHUT_RDWR);
    receiver.join();
  }
  if (input >= 0) ::close(input);
  pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  SSL_free(ssl);
  ::close(fd);
  ::close(listener);
  SSL_CTX_free(server_context);
  SSL_CTX_free(client_context);
  return result;
}

}  // namespace bench
