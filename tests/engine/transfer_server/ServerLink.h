#pragma once
// One accepted connection of the test transfer server: a non-blocking socket on 127.0.0.1 with an
// optional TLS layer (the server side), read as lines or exact byte counts and written whole.
//
// Threads: one thread reads (the connection's own); any thread may write (the data channel's thread
// writes progress lines onto the control channel). Every TLS call and every write runs under the
// link's mutex; a reader waits for bytes with poll() outside it, so a writer is never held up by a
// waiting reader. Reads and TLS handshakes end early, with `stopped`, once the server's stop
// descriptor becomes readable.
//
// TLS can end and start again on the same socket: endTlsForRestart() sends one close_notify without
// waiting for the peer's, after which bytes travel plain until the next acceptTls(); dropTls()
// forgets the TLS layer without any alert (traffic after a handshake that only authenticated).
//
// Faults: after limitSent(n) or limitReceived(n) the link drops itself once n application bytes
// have been sent or received from that moment on (the bytes up to the limit still travel). After
// stallSent(n, onStall) the write that reaches n sends the bytes up to it, calls onStall, and then
// sends nothing more: it returns false only once the peer has closed or the server stops, so the
// peer sees a connection that stays open with nothing coming (a server that hangs mid-file).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

class ServerLink {
 public:
  enum class Read { ok, timeout, closed, stopped };
  static constexpr std::chrono::milliseconds forever{-1};

  ServerLink(int fd, int stopFd);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // One line without its line feed (a CR before it is dropped too). A line longer than maxLength is
  // `closed` (the peer broke the protocol; the caller records that).
  Read readLine(std::string& line, std::chrono::milliseconds timeout = forever, std::size_t maxLength = 1 << 20);
  // Exactly count bytes, or nothing.
  Read readBytes(std::size_t count, std::string& bytes, std::chrono::milliseconds timeout = forever);
  // True once every byte is written; false when the peer is gone, the link was dropped or the sent
  // limit was reached.
  bool write(const std::string& bytes);

  // Server side of a TLS handshake with the cipher list given. False with a reason on failure.
  bool acceptTls(ssl_ctx_st* context, const std::string& cipherList, std::string& error,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Lets TLS read records ahead (many per socket read) from now on: for a connection whose TLS runs to
  // its end (an upload's binary phase), never before a restart, whose plain bytes it would swallow.
  void readAhead();
  void endTlsForRestart();
  void dropTls();
  // Before a new handshake: reads and discards TLS alert records that the peer may send after a
  // close_notify (its own close_notify), up to the first record of another type. False when the
  // connection ended or the server stops first.
  bool skipAlertRecords(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool isTls() const;
  // "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384" while TLS is up, else "plain".
  std::string tlsDescription() const;

  void limitSent(std::uint64_t bytes);
  void limitReceived(std::uint64_t bytes);
  void stallSent(std::uint64_t bytes, std::function<void()> onStall);
  // Ends the connection at once (both directions); safe from any thread.
  void drop();
  bool dropped() const;
  // Waits until the server stops or the peer closes, reading and discarding whatever comes.
  void stall();

 private:
  // Receives up to `room` bytes into target (*got of them); `ok` when at least one byte came.
  Read receive(char* target, std::size_t room, std::size_t* got, std::chrono::steady_clock::time_point deadline);
  // Adds received bytes to the buffer; `ok` when at least one byte came.
  Read fill(std::chrono::steady_clock::time_point deadline);
  Read waitReadable(std::chrono::steady_clock::time_point deadline) const;
  bool waitWritable() const;

  int fd_;
  const int stopFd_;
  mutable std::mutex mutex_;  // TLS handle, writes, limits
  ssl_st* ssl_ = nullptr;
  std::string buffer_;  // received, not yet consumed (plain text)
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t sentLimit_ = UINT64_MAX;
  std::uint64_t receivedLimit_ = UINT64_MAX;
  bool stallAtLimit_ = false;  // the sent limit stalls instead of dropping
  std::function<void()> onStall_;
  bool dropped_ = false;
};
