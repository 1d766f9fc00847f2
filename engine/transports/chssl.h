#pragma once
// TLS over engine transports: the thin client-side TLS layer that engine channels and server-command
// connections share. Every TLS connection runs over a transport BIO (bio_transport.h), never over a
// socket handed to the cipher library.
//
// What it does:
//   - makes the client TLS context (chssl_ctx_new: TLS 1.2 or later at the library's default security
//     level) and each connection's TLS handle with the engine's fixed cipher choice (chssl_new);
//   - drives the client handshake over a non-blocking transport within a deadline;
//   - maps TLS reads and writes onto the engine's "would block" convention (socket error 10035, the
//     caller waits for its transport and calls again);
//   - verifies the server's chain and host name in a verify callback that logs every certificate.
//
// Encryption modes: 0 offers the twelve ECDHE/RSA AES suites of CHSSL_CIPHER_LIST in that order for
// TLS 1.2 (TLS 1.3 keeps the library's suites). 1 and 2 offer only the NULL suites; those exist only in
// TLS 1.2 and need security level 0, so their handles (never the context) are held to TLS 1.2 at
// level 0. Mode 2 switches TLS off after the handshake: its traffic goes through chssl_bio_read and
// chssl_bio_write on the plain transport BIO.
//
// Error codes handed back through the error-out arguments are tagged codes (err_code.h): socket kind
// with the socket error number, or TLS kind with the library's error. Fixed socket-kind codes:
// 10035 would block; 138 a handshake or mid-operation wait that timed out; 0 an end of file on reads;
// 108 an end of file on writes. Would-block results never report a catalog code.
//
// Reports and trace lines go through the verify context's tecl_callbacks: catalog codes through the
// event reporter (severity 0, empty source texts) with named arguments 41012 (server, err),
// 41004-41008 (server, and err where the text has one), 41015 (server, err), 41001 and 41003 (type,
// server, err); trace lines through its log function, the verbose ones only when chssl_state.trace
// is set. A missing table or function is skipped.
//
// Clock: deadlines are microseconds on the engine's monotonic clock (time_monotonic_us), 0 or less for
// none.
//
// Threads: the functions run on the thread of the connection's caller, which holds the connection's
// lock; the verify callback runs inside the handshake on that thread and touches only the cells of the
// connection it was given.

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct x509_store_ctx_st;

// The TLS 1.2 suites of encryption mode 0, in the order offered.
extern const char CHSSL_CIPHER_LIST[];
// The suites of encryption modes 1 and 2.
extern const char CHSSL_NULL_CIPHER_LIST[];  // "NULL"

// A wait of a TLS read that must write first (or a write that must read first) lasts the time left to
// the caller's deadline; without one, or once it has passed, at most this long. A peer that stops
// reading mid-record therefore never holds a channel thread, and everyone waiting on its lock, for ever.
constexpr int32_t CHSSL_STALL_LIMIT_MS = 60000;
// A handshake whose deadline has passed still waits this long for its transport.
constexpr int32_t CHSSL_LATE_WAIT_MS = 1000;

enum : int32_t {
  CHSSL_ERR_WOULD_BLOCK = 10035,  // socket kind
  CHSSL_ERR_TIMED_OUT = 138,      // socket kind
  CHSSL_ERR_WRITE_EOF = 108,      // socket kind
};

// One per connection, embedded in it.
struct chssl_state {
  ssl_st* ssl;                // made by chssl_new; owned and freed (SSL_free) by the connection
  uint8_t handshake_started;  // set when chssl_handshake starts
  uint8_t established;        // set when a handshake completes; the owner clears it when TLS is not
                              // to carry data (mode 2) or the peer closed TLS before a new handshake
  uint8_t trace;              // verbose trace lines ("ssltrace" = "on")
};

// One per connection, embedded in it; attached to the TLS handle as application data 0.
struct chssl_verify_ctx {
  int32_t* root_depth;         // deepest chain depth seen; -1 before and after each chain
  const char* type_name;       // "control" or "data": the %s before "channel" in trace lines
  const char* server;          // expected server host name: reports and the host check
  uint8_t* identity_verified;  // 1 when the host check passed, 0 when it failed
  uint8_t verify_host;         // 1: the server certificate must name the server
  const tecl_callbacks* callbacks;
};

// The verify-host flag of the property "com.tessarin.interactivetransfer.engine.certificatevalidate":
// 1 unless the value is "no" (in any letter case); absent (null) or any other value checks the host.
int32_t chssl_verify_host_setting(const char* value);

// A client TLS context: any protocol from TLS 1.2 on, the library's default security level, peer
// verification through chssl_verify_callback. The trust store is the caller's to fill. Null, with the
// TLS-kind code in *error (when given), when the library cannot make it.
ssl_ctx_st* chssl_ctx_new(int32_t* error);

// Makes the TLS handle of one connection over bio (used for both directions) in client state, with
// the cipher list of the encryption mode and the verify context as application data 0; the peer must
// send a certificate, checked by chssl_verify_callback. The handle takes its own reference to bio: the
// caller's reference stays the caller's, and freeing the handle leaves the transport open, so a new
// handle can take over the same transport (chssl_renew). Returns 0, or the TLS-kind error code (after
// reporting 41012) when no handle could be made; *out is null then.
int32_t chssl_new(ssl_ctx_st* context, bio_st* bio, ssl_st** out, chssl_verify_ctx* verify,
                  int32_t encryption_mode, const char* type_name);

// Frees state->ssl without a close alert and makes a new handle over the same transport (chssl_new),
// clearing handshake started and established: the start of a new handshake after the peer ended TLS.
// 0 or chssl_new's error.
int32_t chssl_renew(ssl_ctx_st* context, bio_st* bio, chssl_state* state, chssl_verify_ctx* verify,
                    int32_t encryption_mode, const char* type_name);

// Runs the client handshake of state->ssl to its end: 1 established, 0 failed with *error set.
// Waits for the transport last until the deadline; once it has passed the wait is CHSSL_LATE_WAIT_MS;
// without a deadline it is unlimited. Time-out: 41008 and socket-kind 138. TLS error: 41004 with the
// first queued error. Transport error: 41006 with it; transport end of file: 41005 and socket-kind 0;
// failed wait: 41007.
int32_t chssl_handshake(chssl_verify_ctx* verify, chssl_state* state, int64_t deadline_us, bio_st* bio,
                        int32_t* error);

// Bytes read (> 0); 0 at the end of file (TLS closed by the peer, or the transport's end of file:
// *error socket-kind 0); -1 on error (41001) or would block (10035, not reported). A read that must
// write first waits for the transport as CHSSL_STALL_LIMIT_MS describes; a time-out is 41001 with 138.
int32_t chssl_read(chssl_verify_ctx* verify, chssl_state* state, void* buffer, int32_t length, bio_st* bio,
                   int32_t* error, int64_t deadline_us);
// Bytes written (> 0); negative on error (41003), end of file (108) or would block (10035). A write
// that must read first waits as chssl_read does.
int32_t chssl_write(chssl_verify_ctx* verify, chssl_state* state, const void* buffer, int32_t length,
                    bio_st* bio, int32_t* error, int64_t deadline_us);

// Every handle's record buffer. Reading ahead (chssl_read_ahead), one transport read fills it with as
// many records as have arrived, instead of two reads (header, then body) for every record.
constexpr int32_t CHSSL_READ_BUFFER_SIZE = 131072;

// Turns reading ahead on, for a connection that TLS carries to its end: a read may take bytes past the
// current record, so bytes behind a close alert would be lost to a following plain phase or handle.
void chssl_read_ahead(chssl_state* state);

// Whether the handle holds received bytes that no socket shows: decrypted data not yet read, or, when
// reading ahead, records not yet decrypted.
bool chssl_holds_input(const chssl_state* state);

// Every handle's record buffer for writes once gathering is on (chssl_gather_writes): written records
// are held here and reach the transport in runs of up to this size, several records per system call
// instead of one send for every 16 KiB record.
constexpr int32_t CHSSL_WRITE_BUFFER_SIZE = 262144;

// Turns gathering of written records on, for a connection that TLS carries to its end and whose owner
// flushes (chssl_flush) whenever it has nothing more to write: chssl_write then hands records to the
// transport only when the buffer is full. Records the library writes on its own (handshake messages of
// a renegotiation, alerts) are flushed by the library as before. 1 on, 0 when no buffer could be made
// (writes go out record by record, as without gathering).
int32_t chssl_gather_writes(chssl_state* state);

// Writes the gathered records to the transport: 1 when none is held any more; -1 with *error would
// block (10035, not reported: call again once the transport can send) or the transport's failure
// (41003, as chssl_write reports it).
int32_t chssl_flush(chssl_verify_ctx* verify, chssl_state* state, int32_t* error);

// Whether gathered records wait for a flush.
bool chssl_holds_output(const chssl_state* state);

// The plain transport (encryption mode 2 after the handshake): bytes; 0 at the end of file on reads;
// negative with 10035 when the transport would block, or with the socket error (41001 / 41003).
int32_t chssl_bio_read(chssl_verify_ctx* verify, chssl_state* state, void* buffer, int32_t length, bio_st* bio,
                       int32_t* error);
int32_t chssl_bio_write(chssl_verify_ctx* verify, chssl_state* state, const void* buffer, int32_t length,
                        bio_st* bio, int32_t* error);

// Called by the library for every certificate of the server's chain, deepest first: 1 accepts, 0
// rejects (41015 with the reason). Chain errors other than a missing CRL reject; a self-signed
// certificate above the server's and below the deepest depth of the chain rejects; the server's own
// certificate must name the server when verify_host is 1.
int chssl_verify_callback(int preverify_ok, x509_store_ctx_st* store);

// 0 when the certificate names verify->server, -1 otherwise. Its DNS names (subject alternative names)
// are compared; its first common name only when it carries no DNS name at all. Also used by the
// Transfer SDK with a verify context of its own.
int32_t chssl_check_host(const chssl_verify_ctx* verify, x509_st* certificate);

// 0 when server matches the certificate name (SSLhelper::hostNameMatches, which compares the first
// labels by pattern and the rest from the first dot on), also after the server's final dot is removed,
// or one added when it had none; -1 otherwise.
int32_t chssl_match_name(const char* server, const char* certificate_name);

// --- Seam for tests: the clock and the transport waits of the handshake, reads and writes ---
//
// now_us gives monotonic microseconds; wait is bio_transport_wait_readable / _writable (for_write 1).
// Null (or null members) restores the defaults. Not for use while connections run on other threads.
struct chssl_time_source {
  int64_t (*now_us)(void* user);
  int32_t (*wait)(void* user, bio_st* bio, int32_t for_write, int32_t timeout_ms);
  void* user;
};
void chssl_set_time_source(const chssl_time_source* source);
