#pragma once
// Transport BIOs: the cipher library's BIOs over the engine's own transports, so that TLS (chssl.h)
// and plain channel traffic never touch a socket directly. One BIO method per transport, named after
// it: "tcp_transport" over a TCP socket here; "udp_transport" (a connection of a UDP transport session)
// and "http_transport" (an HTTP tunnel session) join with their transports.
//
// Methods. Each is made once per process, on the first use of its constructor, under a process-wide
// lock (connector threads may make their first BIO at the same moment), and kept for the life of the
// process. Its type is a new BIO index ORed with 0x500 (source/sink and descriptor). A constructor
// whose method cannot be made frees the half-made method and returns null; a later call tries again.
//
// Data block. Every transport BIO owns a zero-filled block of BIO_TRANSPORT_DATA_SIZE bytes whose first
// fields hold its transport object (TCP: the socket). The BIO's close flag (BIO_get_close) says
// whether the BIO owns that object and ends it when the BIO is freed; its init flag is 0 while it has
// none.
//
// Read and write clear the calling thread's socket error, call the transport, clear the BIO's retry
// flags and return the transport's result. The TCP method sets "retry" with "read" or "write" when
// the result is 0 or less and the socket error is 10035 (would block), 112 or 126 (in progress, not
// connected): the caller waits for the transport and calls again. A result of 0 without an error is
// the end of file. A negative result without any error number is retried once; when the next call of
// the same direction fails the same way it is an error (socket error 10022, no retry flags), so a
// transport that keeps failing without saying why cannot spin its caller for ever.
//
// Control commands of the TCP method (the standard BIO control codes):
//   BIO_CTRL_GET_CLOSE / SET_CLOSE   the close flag / sets it, 1
//   BIO_CTRL_FLUSH, BIO_CTRL_DUP     1
//   BIO_CTRL_RESET                   1
//   BIO_CTRL_PENDING                 bytes waiting on the socket, also stored as int32_t through the
//                                    pointer when one is given; -1 before init
//   BIO_C_SET_FD                     ends the current socket as freeing would, takes the socket
//                                    (int32_t through the pointer) and the close flag (number); 1
//   BIO_C_GET_FD                     the socket, also stored as int32_t through the pointer; -1
//                                    before init
//   any other                        0
//
// Freeing. When the close flag is set and the BIO is initialised, the transport object ends: the TCP
// socket is closed at once when BIO_TRANSPORT_CLOSE_NOW is set on the BIO (BIO_set_flags), and
// otherwise handed to SockShutdown (sock_service.h) for a graceful close. A BIO whose close flag is 0
// leaves its socket open.
//
// Generic operations work on any transport BIO by its method name; a BIO of any other method (or none)
// fails them with socket error 10022.
//
// Threads: a BIO is used by the thread of the connection that owns it, under that connection's lock.
// The generic operations and constructors are safe on any thread.

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>

// Size of every transport BIO's data block.
constexpr size_t BIO_TRANSPORT_DATA_SIZE = 128;
// Private BIO flag: close the TCP socket at once when the BIO is freed (a hard close).
constexpr int BIO_TRANSPORT_CLOSE_NOW = 0x800000;

// Method names.
extern const char BIO_TCP_TRANSPORT_NAME[];   // "tcp_transport"
extern const char BIO_UDP_TRANSPORT_NAME[];   // "udp_transport"
extern const char BIO_HTTP_TRANSPORT_NAME[];  // "http_transport"

// A new "tcp_transport" BIO over socket (initialised) with the close flag given (BIO_CLOSE 1 or
// BIO_NOCLOSE 0), or null.
BIO* bio_tcp_transport_new(int32_t socket, int32_t close_flag);
// The "tcp_transport" method (made on first use), for a BIO that gets its socket later through
// BIO_set_fd; null when it cannot be made.
const BIO_METHOD* bio_tcp_transport_method();

// A new "udp_transport" BIO over connection cid of a UDP transport session (udptrans_session.h),
// initialised, or null. Reads and writes are udptrans_recv and udptrans_send; a result of 0 or less
// with socket error 10035 sets the retry flags. Pending is the connection's unread bytes; set
// descriptor takes a new cid (int32_t through the pointer); reset answers 0. Freeing with the close
// flag destroys the connection (udptrans_destroy). Waits are udptrans_select on the one cid.
struct udptrans_session;
BIO* bio_udp_transport_new(udptrans_session* session, int32_t cid, int32_t close_flag);

// Waits up to timeout_ms (negative: without limit) until the transport can be read / written.
// 0 ready, 1 timed out, -1 error (socket error left as the last error).
int32_t bio_transport_wait_readable(BIO* bio, int32_t timeout_ms);
int32_t bio_transport_wait_writable(BIO* bio, int32_t timeout_ms);

// blocking 1: blocking mode, 0: non-blocking. 0 or the transport's result; -1 for another method.
int32_t bio_transport_set_blocking(BIO* bio, int32_t blocking);

// --- Seam for tests: the socket calls of the TCP method ---
//
// recv and send return what the system calls return and store the engine's socket error number
// (Winsock numbering, 0 for none) in *error. The defaults are recv and send (MSG_NOSIGNAL) with the
// errno translated at this boundary. Tests install their own to make a transport fail in ways a real
// socket does not; null (or null members) restores the defaults. Not for use while BIOs are in use on
// other threads.
struct bio_tcp_socket_io {
  long (*recv)(void* user, int32_t socket, void* buffer, int32_t length, int32_t* error);
  long (*send)(void* user, int32_t socket, const void* buffer, int32_t length, int32_t* error);
  void* user;
};
void bio_tcp_set_socket_io(const bio_tcp_socket_io* io);
