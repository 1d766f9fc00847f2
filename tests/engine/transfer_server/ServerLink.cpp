/*
 * Gives each socket read the same path: readLine() and readBytes() use up buffer_ first, then call
 * receive(), which tries one non-blocking read under mutex_ and, if nothing came, polls with the
 * mutex released. write() instead keeps the mutex for its whole loop, so lines from two threads
 * cannot mix. Both count application bytes against their limits and set dropped_, which makes
 * later calls fail. A TLS handshake runs on a handle of its own, which joins the link only on
 * success and needs buffer_ empty at its start.
 */
#include "tests/engine/transfer_server/ServerLink.h"

#include <algorithm>
#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/SocketBio.h"

namespace {

using Clock = std::chrono::steady_clock;

// A negative timeout such as `forever` becomes time_point::max(), the mark for "no deadline" that
// pollTimeout() looks for.
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  return timeout.count() < 0 ? Clock::time_point::max() : Clock::now() + timeout;
}

// Time left in whole milliseconds, rounded down: 0.4 ms left gives 0, a poll() that only looks.
// The cap of 1 << 30 keeps the value within poll()'s int.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Takes the oldest entry off this thread's OpenSSL error queue; an empty queue gives the fixed
// text.
std::string lastTlsError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "connection closed during the handshake";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

ServerLink::ServerLink(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

// The link owns fd_ but not stopFd_, which stays open for its owner. Freeing the handle sends no
// close_notify.
ServerLink::~ServerLink() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

ServerLink::Read ServerLink::waitReadable(Clock::time_point deadline) const {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, pollTimeout(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Read::closed;
    // The stop descriptor is looked at first, so stopping wins even when data is waiting too.
    if (fds[1].revents) return Read::stopped;
    if (rc == 0) return Read::timeout;
    // Also reached on a hangup or socket error; the read that follows finds out which.
    return Read::ok;
  }
}

// Has no deadline: only room in the socket, an error or the stop descriptor ends it. write() and
// receive() call it with mutex_ held, so it must not lock.
bool ServerLink::waitWritable() const {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
    return true;
  }
}

ServerLink::Read ServerLink::receive(char* target, std::size_t room, std::size_t* got, Clock::time_point deadline) {
  *got = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dropped_) return Read::closed;
      long count = 0;
      bool waitForWrite = false;
      // SSL_read takes an int, so one request is capped at 1 MiB.
      const int ask = static_cast<int>(std::min<std::size_t>(room, 1 << 20));
      if (ssl_) {
        // SSL_get_error() also looks at the thread's error queue; an old entry left there could
        // turn a harmless "want read" into a failure.
        ERR_clear_error();
        count = SSL_read(ssl_, target, ask);
        if (count <= 0) {
          const int kind = SSL_get_error(ssl_, static_cast<int>(count));
          // TLS may have to send something of its own before it can read on.
          if (kind == SSL_ERROR_WANT_WRITE) waitForWrite = true;
          else if (kind != SSL_ERROR_WANT_READ) return Read::closed;
          count = -1;
        }
      } else {
        count = ::recv(fd_, target, static_cast<std::size_t>(ask), 0);
        if (count == 0) return Read::closed;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Read::closed;
      }
      if (count > 0) {
        std::uint64_t take = static_cast<std::uint64_t>(count);
        // With receivedLimit_ 100 and received_ 90, a read of 16 bytes hands over 10 and shuts the
        // socket down. That call still returns `ok`; the next one sees dropped_ and returns
        // `closed`.
        const bool limitReached = received_ + take >= receivedLimit_;
        if (limitReached) take = receivedLimit_ - received_;
        received_ += take;
        *got = static_cast<std::size_t>(take);
        if (limitReached) {
          dropped_ = true;
          ::shutdown(fd_, SHUT_RDWR);
        }
        return take > 0 ? Read::ok : Read::closed;
      }
      if (waitForWrite) {
        if (!waitWritable()) return Read::stopped;
        continue;
      }
    }
    // The lock's scope has ended here, so other threads can write or drop the link during the
    // wait.
    const Read ready = waitReadable(deadline);
    if (ready != Read::ok) return ready;
  }
}

ServerLink::Read ServerLink::fill(Clock::time_point deadline) {
  char chunk[16384];
  std::size_t got = 0;
  const Read result = receive(chunk, sizeof chunk, &got, deadline);
  // `got` is 0 after a failed read, so nothing is added then.
  buffer_.append(chunk, got);
  return result;
}

ServerLink::Read ServerLink::readLine(std::string& line, std::chrono::milliseconds timeout, std::size_t maxLength) {
  // One deadline covers the whole line, however many reads it takes.
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line.assign(buffer_, 0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buffer_.erase(0, end + 1);
      return Read::ok;
    }
    // Bounds the buffer while no line feed comes. The bytes stay in buffer_.
    if (buffer_.size() > maxLength) return Read::closed;
    const Read got = fill(deadline);
    if (got != Read::ok) return got;
  }
}

ServerLink::Read ServerLink::readBytes(std::size_t count, std::string& bytes, std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  // What the buffer holds first, then straight into the caller's bytes: a file's content is copied
  // once, from the TLS layer to its element.
  const std::size_t held = std::min(buffer_.size(), count);
  bytes.assign(buffer_, 0, held);
  buffer_.erase(0, held);
  // Sized up front so that receive() can write in place: with 5 bytes held and a count of 8, it
  // fills from index 5 and asks for 3, never for bytes past the count. After a failure the string
  // still has its full size, so its content counts only on `ok`.
  bytes.resize(count);
  for (std::size_t have = held; have < count;) {
    std::size_t got = 0;
    const Read result = receive(&bytes[have], count - have, &got, deadline);
    have += got;
    if (result != Read::ok) {
      // A failed read keeps what came for the next reader, as the buffered reads did.
      buffer_.insert(0, bytes, 0, have);
      return result;
    }
  }
  return Read::ok;
}

bool ServerLink::write(const std::string& bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (dropped_) return false;
  std::size_t allowed = bytes.size();
  // With sent_ 10 and sentLimit_ 15, a write of 8 sends 5 and then drops or stalls. Landing
  // exactly on the limit also returns false, though every byte went out. An empty write never
  // triggers it.
  const bool limitReached = sent_ + allowed >= sentLimit_ && allowed > 0;
  if (limitReached) allowed = static_cast<std::size_t>(sentLimit_ - sent_);
  std::size_t done = 0;
  while (done < allowed) {
    long count;
    if (ssl_) {
      ERR_clear_error();
      // OpenSSL wants an unfinished write repeated with the same data. `done` and `allowed` do not
      // change before the retry and the lock is kept, so the repeated call matches.
      count = SSL_write(ssl_, bytes.data() + done, static_cast<int>(std::min<std::size_t>(allowed - done, 1 << 20)));
      if (count <= 0) {
        const int kind = SSL_get_error(ssl_, static_cast<int>(count));
        if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) {
          if (!waitWritable()) return false;
          continue;
        }
        return false;
      }
    } else {
      count = ::send(fd_, bytes.data() + done, allowed - done, MSG_NOSIGNAL);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!waitWritable()) return false;
        continue;
      }
    }
    done += static_cast<std::size_t>(count);
    sent_ += static_cast<std::uint64_t>(count);
  }
  if (limitReached && stallAtLimit_) {
    // Nothing more goes out. The lock is left, so that a drop() from another thread ends the stall
    // (its shutdown makes the socket readable).
    const std::function<void()> onStall = std::move(onStall_);
    // The callback runs once at most. Another write during the stall finds 0 bytes allowed and
    // stalls as well, without it.
    onStall_ = nullptr;
    // Needed for this thread too: drop() below locks the same non-recursive mutex.
    lock.unlock();
    if (onStall) onStall();
    stall();
    drop();
    return false;
  }
  if (limitReached) {
    dropped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  return true;
}

bool ServerLink::acceptTls(ssl_ctx_st* context, const std::string& cipherList, std::string& error,
                           std::chrono::milliseconds timeout) {
  // TLS reads from the socket itself and would never see bytes already moved into buffer_.
  if (!buffer_.empty()) {
    error = "the peer sent plain bytes where its TLS handshake should begin";
    return false;
  }
  // Until the handshake succeeds ssl_ stays null, so a write() from another thread would put plain
  // bytes into the middle of it.
  SSL* ssl = SSL_new(context);
  if (ssl) SSL_set_default_read_buffer_len(ssl, 1 << 17);  // used once reading ahead (readAhead)
  if (!ssl || SSL_set_cipher_list(ssl, cipherList.c_str()) != 1) {
    error = lastTlsError();
    SSL_free(ssl);
    return false;
  }
  // Sends with MSG_NOSIGNAL: a client that went away mid-write gives an error, never SIGPIPE.
  BIO* bio = rest::net::newSocketBio(fd_);
  if (bio == nullptr) {
    error = lastTlsError();
    SSL_free(ssl);
    return false;
  }
  // The handle now owns the BIO, so the failure path below frees only the handle.
  SSL_set_bio(ssl, bio, bio);
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(ssl);
    if (result == 1) break;
    const int kind = SSL_get_error(ssl, result);
    Read ready = Read::closed;
    if (kind == SSL_ERROR_WANT_READ) ready = waitReadable(deadline);
    else if (kind == SSL_ERROR_WANT_WRITE) ready = waitWritable() ? Read::ok : Read::stopped;
    if (ready != Read::ok) {
      error = kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE
                  ? (ready == Read::timeout ? "handshake timed out" : "server stopping")
                  : lastTlsError();
      SSL_free(ssl);
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ssl_ = ssl;
  return true;
}

void ServerLink::readAhead() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The setting belongs to this handle, not to the link; the next acceptTls() makes a new handle
  // from its context.
  if (ssl_) SSL_set_read_ahead(ssl_, 1);
}

// Leaves buffer_ alone: bytes already decrypted are still there for readLine(), and must be
// consumed before the next acceptTls().
void ServerLink::endTlsForRestart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ssl_) return;
  SSL_shutdown(ssl_);  // sends close_notify; the peer's answer is not awaited
  SSL_free(ssl_);
  ssl_ = nullptr;
}

void ServerLink::dropTls() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ssl_) return;
  SSL_set_quiet_shutdown(ssl_, 1);
  SSL_free(ssl_);
  ssl_ = nullptr;
}

// Reads the socket directly, past buffer_ and without the lock, so it belongs on the reading
// thread after TLS has ended.
bool ServerLink::skipAlertRecords(std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    unsigned char head[5];
    // Only peeks, so the header of a record that is no alert stays in place for SSL_accept().
    const long count = ::recv(fd_, head, sizeof head, MSG_PEEK);
    if (count == 0) return false;
    if (count == static_cast<long>(sizeof head)) {
      if (head[0] != 0x15) return true;
      // Bytes 3 and 4 hold the body's length, high byte first: 15 03 03 00 02 makes 5 + 2 = 7
      // bytes to discard.
      const std::size_t length = sizeof head + ((std::size_t{head[3]} << 8) | head[4]);
      std::size_t skipped = 0;
      while (skipped < length) {
        char discard[512];
        // Never asks for more than the rest of this record, as the next one may start the
        // handshake.
        const long got = ::recv(fd_, discard, std::min(sizeof discard, length - skipped), 0);
        if (got == 0) return false;
        if (got > 0) {
          skipped += static_cast<std::size_t>(got);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (waitReadable(deadline) != Read::ok) return false;
        } else if (errno != EINTR) {
          return false;
        }
      }
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (count > 0) {
      // A record header that arrived in pieces: poll() would report the same bytes again at once,
      // so wait a millisecond on the stop descriptor alone.
      if (Clock::now() > deadline) return false;
      pollfd stop{stopFd_, POLLIN, 0};
      if (::poll(&stop, 1, 1) > 0) return false;
      continue;
    }
    if (waitReadable(deadline) != Read::ok) return false;
  }
}

bool ServerLink::isTls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ssl_ != nullptr;
}

std::string ServerLink::tlsDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ssl_) return "plain";
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

// Counts from now: with 100 bytes sent, a limit of 50 sets sentLimit_ to 150. With 0, the next
// non-empty write sends nothing and ends the link.
void ServerLink::limitSent(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  sentLimit_ = sent_ + bytes;
}

// onStall runs on the thread whose write reaches the limit, with mutex_ released.
void ServerLink::stallSent(std::uint64_t bytes, std::function<void()> onStall) {
  std::lock_guard<std::mutex> lock(mutex_);
  sentLimit_ = sent_ + bytes;
  stallAtLimit_ = true;
  onStall_ = std::move(onStall);
}

// Bytes waiting in buffer_ were counted when they arrived, so they are still handed out after the
// limit.
void ServerLink::limitReceived(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  receivedLimit_ = received_ + bytes;
}

// Shuts down instead of closing: a thread in poll() wakes up, and the descriptor number stays
// reserved until the destructor closes it.
void ServerLink::drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_) return;
  dropped_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool ServerLink::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

// Reads raw bytes even under TLS, which leaves the TLS layer out of step, so the link is of no use
// for reading afterwards. Discarding is needed: unread bytes would make poll() return at once and
// hide the peer's close behind them.
void ServerLink::stall() {
  for (;;) {
    if (waitReadable(Clock::time_point::max()) != Read::ok) return;
    char discard[4096];
    const long count = ::recv(fd_, discard, sizeof discard, 0);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}
