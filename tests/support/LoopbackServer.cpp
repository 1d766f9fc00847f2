#include "tests/support/LoopbackServer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "http/SocketBio.h"
#include "platform/Socket.h"
#include "tests/support/PemObjects.h"

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of a header in a request head (names compared without letter case), or "".
std::string headerValue(const std::string& head, const std::string& name) {
  // The whole head is lowered, so the returned value is in lower case too, and `name` must be
  // given in lower case.
  const std::string lower = lowered(head);
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // The 3 covers the line break before the name and the colon after it: for "\r\nContent-Length:
  // 5" the value starts 3 + 14 = 17 characters after the match.
  const auto start = at + 3 + name.size();
  const auto end = lower.find("\r\n", start);
  std::string value = lower.substr(start, end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

}  // namespace

LoopbackConnection::LoopbackConnection(int fd, int stopFd, std::size_t index)
    : fd_(fd), stopFd_(stopFd), index_(index) {}

LoopbackConnection::~LoopbackConnection() {
  close();
  SSL_CTX_free(context_);
}

LoopbackConnection::Ready LoopbackConnection::waitFor(bool writing) {
  if (fd_ < 0) return Ready::closed;
  pollfd fds[2] = {{fd_, static_cast<short>(writing ? POLLOUT : POLLIN), 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The stop signal is looked at first, so it wins when both are ready. An error or hang-up on
    // fd_ counts as ready: the read or write that follows reports it.
    if (rc < 0 || fds[1].revents) return Ready::closed;
    return Ready::yes;
  }
}

bool LoopbackConnection::readSome() {
  char buffer[16384];
  // Reads before it waits, because OpenSSL may already hold decrypted bytes that poll() on the
  // socket would not show.
  for (;;) {
    if (fd_ < 0) return false;
    int count;
    bool wantWrite = false;
    if (ssl_) {
      // SSL_get_error() also looks at this thread's error queue, where a stale entry would turn a
      // plain retry into a failure.
      ERR_clear_error();
      count = SSL_read(ssl_, buffer, sizeof buffer);
      if (count <= 0) {
        const int kind = SSL_get_error(ssl_, count);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return false;
        wantWrite = kind == SSL_ERROR_WANT_WRITE;
      }
    } else {
      count = static_cast<int>(platform::receive(fd_, buffer, sizeof buffer));
      if (count == 0) return false;
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (count > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(count));
      return true;
    }
    if (waitFor(wantWrite) != Ready::yes) return false;
  }
}

std::string LoopbackConnection::readUntil(const std::string& marker) {
  // Each search starts where the last one could not have found the marker, so that a request of
  // megabytes is scanned once, not once per read.
  std::size_t from = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      from = std::max(from, consumed_);
      const auto at = received_.find(marker, from);
      if (at != std::string::npos) {
        std::string part = received_.substr(consumed_, at + marker.size() - consumed_);
        consumed_ = at + marker.size();
        return part;
      }
      // With a 4-byte marker and 10 bytes searched in vain, the next search starts at 7: a marker
      // starting at 6 would have been complete, while bytes 7 to 9 may be the beginning of one.
      if (received_.size() >= marker.size()) from = std::max(from, received_.size() - marker.size() + 1);
    }
    if (!readSome()) return "";
  }
}

std::string LoopbackConnection::readBytes(std::size_t count) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (received_.size() - consumed_ >= count) {
        std::string part = received_.substr(consumed_, count);
        consumed_ += count;
        return part;
      }
    }
    if (!readSome()) return "";
  }
}

std::string LoopbackConnection::readRequest() {
  std::string request = readUntil("\r\n\r\n");
  if (request.empty()) return "";
  if (headerValue(request, "transfer-encoding").find("chunked") != std::string::npos) {
    for (;;) {
      const std::string sizeLine = readUntil("\r\n");
      if (sizeLine.empty()) return "";
      request += sizeLine;
      // The size is hexadecimal and parsing stops at the first other character: "1a;x" gives 26,
      // so 28 bytes are read, with the line break after the data. A line without a number makes
      // stoul() throw.
      const unsigned long size = std::stoul(sizeLine, nullptr, 16);
      if (size == 0) break;
      const std::string data = readBytes(size + 2);
      if (data.empty()) return "";
      request += data;
    }
    for (;;) {  // trailers up to the empty line
      const std::string line = readUntil("\r\n");
      if (line.empty()) return "";
      request += line;
      if (line == "\r\n") break;
    }
    return request;
  }
  const std::string length = headerValue(request, "content-length");
  // A zero length is left out because readBytes(0) returns "", which would look like a lost
  // connection.
  if (!length.empty() && std::stoul(length) > 0) {
    const std::string body = readBytes(std::stoul(length));
    if (body.empty()) return "";
    request += body;
  }
  return request;
}

bool LoopbackConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (fd_ < 0) return false;
    bool wantRead = false;
    long count;
    if (ssl_) {
      ERR_clear_error();
      // SSL_write() takes an int length, hence the cap of 1 MiB a call. `sent` does not move on a
      // retry, so the call is repeated with the same data and length, as OpenSSL requires.
      count = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
      if (count <= 0) {
        const int kind = SSL_get_error(ssl_, static_cast<int>(count));
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return false;
        wantRead = kind == SSL_ERROR_WANT_READ;
      }
    } else {
      count = platform::sendNoSignal(fd_, bytes.data() + sent, bytes.size() - sent);
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (waitFor(!wantRead) != Ready::yes) return false;
  }
  return true;
}

bool LoopbackConnection::startTls(const ServerTls& tls) {
  // The handshake reads from the socket, not from received_, so a handler that turns a plain
  // connection to TLS must do it before it reads any of the client's TLS bytes.
  if (fd_ < 0 || ssl_) return false;
  context_ = SSL_CTX_new(TLS_server_method());
  if (!test_pem::useCertificateAndKey(context_, tls.certificatePem, tls.keyPem)) throw std::runtime_error("loopback server: certificate or key not usable");
  if (!tls.chainPem.empty()) {
    // The context takes ownership of each added certificate, so only the BIO is freed. The loop
    // ends on a PEM error, which is then cleared from the queue.
    BIO* bio = BIO_new_mem_buf(tls.chainPem.data(), static_cast<int>(tls.chainPem.size()));
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(context_, extra);
    BIO_free(bio);
    ERR_clear_error();
  }
  ssl_ = SSL_new(context_);
  BIO* bio = rest::net::newSocketBio(fd_);
  SSL_set_bio(ssl_, bio, bio);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(ssl_);
    if (result == 1) return true;
    const int kind = SSL_get_error(ssl_, result);
    if ((kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) ||
        waitFor(kind == SSL_ERROR_WANT_WRITE) != Ready::yes) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
  }
}

std::string LoopbackConnection::serverName() const {
  const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
  return name ? name : "";
}

void LoopbackConnection::close() {
  if (fd_ < 0) return;
  if (ssl_) {
    // close_notify is sent only after a finished handshake, and the peer's own is not waited for.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Marks the connection closed: later reads and sends return false, and the further close() calls
  // from the server's thread and the destructor do nothing.
  fd_ = -1;
}

void LoopbackConnection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes ::close() drop unsent data and send a reset. The
  // TLS state is freed without SSL_shutdown(), so no close_notify goes out before it.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
}

void LoopbackConnection::waitForStop() {
  pollfd stop{stopFd_, POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
}

LoopbackConnection::Input LoopbackConnection::pollInput() {
  if (fd_ < 0) return Input::closed;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  int rc;
  while ((rc = ::poll(fds, 2, 0)) < 0 && errno == EINTR) {
  }
  if (rc < 0 || fds[1].revents) return Input::closed;
  if (rc == 0) return Input::none;
  return readSome() ? Input::more : Input::closed;
}

void LoopbackConnection::forgetConsumed() {
  // The mark is an offset into the record, so both must change under one lock.
  std::lock_guard<std::mutex> lock(mutex_);
  received_.erase(0, consumed_);
  consumed_ = 0;
}

std::string LoopbackConnection::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<ServerTls> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listenFd_ = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  if (stopFd_ < 0 || listenFd_ < 0) throw std::runtime_error("loopback server: no socket");
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // a free port
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("loopback server: cannot listen");
  port_ = ntohs(address.sin_port);
  // Started last, when port_ is set and the socket listens; clients that connect before the first
  // accept wait in the backlog.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
  ::close(stopFd_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // The accepted socket must be non-blocking: readSome() and send() rely on EAGAIN to reach
    // waitFor(), where the stop signal can end them.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is taken and the connection appended under one lock, so the index is its place in
    // connections_. The list keeps it after its thread ends, so received() still works then.
    auto connection = std::make_shared<LoopbackConnection>(fd, stopFd_, connections_.size());
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] {
      // An exception that left the thread function would terminate the whole process.
      try {
        if (!tls_ || connection->startTls(*tls_)) handler_(*connection);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> errorLock(mutex_);
        errors_.push_back(e.what());
      }
      connection->close();
    });
  }
}

std::size_t LoopbackServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

bool LoopbackServer::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connectionCount() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string LoopbackServer::received(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < connections_.size() ? connections_[index]->received() : "";
}

std::vector<std::string> LoopbackServer::handlerErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // Joined before threads_ is taken, since the accept loop is what adds to it.
  if (acceptThread_.joinable()) acceptThread_.join();
  // From now on the port refuses connections instead of queuing them unanswered.
  ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  // Joined without the lock, because a handler thread that records an error needs mutex_ to
  // finish. A handler must not call stop(), as it would join its own thread.
  for (auto& thread : threads) thread.join();
}

LoopbackServer::Handler LoopbackServer::answers(std::vector<std::string> responses) {
  struct Script {
    std::mutex mutex;
    std::vector<std::string> responses;
    std::size_t next = 0;
  };
  // Shared by the connections, so that they draw their answers from one sequence.
  auto script = std::make_shared<Script>();
  script->responses = std::move(responses);
  return [script](LoopbackConnection& connection) {
    for (;;) {
      if (connection.readRequest().empty()) return;
      std::string answer;
      bool last;
      {
        std::lock_guard<std::mutex> lock(script->mutex);
        if (script->next >= script->responses.size()) return;
        answer = script->responses[script->next++];
        // With two answers, the first request takes index 0 and `last` is 1 >= 2, false; the
        // second makes it true, and its connection closes after sending. A later request on
        // another connection is read but gets no answer.
        last = script->next >= script->responses.size();
      }
      if (!connection.send(answer) || last) return;
      // Only the head is searched, so that text in the body cannot pass for a header.
      if (headerValue(answer.substr(0, answer.find("\r\n\r\n") + 2), "connection").find("close") != std::string::npos)
        return;
    }
  };
}
