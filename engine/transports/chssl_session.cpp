// The TLS handle of a connection: context, handle, handshake, reads and writes (chssl.h).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/time_clock.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/chssl.h"
#include "engine/transports/chssl_internal.h"

// Runs client TLS connections over a transport BIO with OpenSSL and turns the outcomes into tagged
// error codes. A handle comes from chssl_new, is brought up by chssl_handshake and then carries
// chssl_read and chssl_write; chssl_renew puts a fresh handle on the same transport. The
// handshake, read and write loops clear the OpenSSL error queue, make one library call and sort
// its outcome by SSL_get_error. Reads and writes hand would-block back to the caller, but wait
// here when they need the opposite direction. Clock and waits go through g_time, which the whole
// process shares.
const char CHSSL_CIPHER_LIST[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA256:"
    "AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256:"
    "AES128-SHA256:AES128-SHA";
const char CHSSL_NULL_CIPHER_LIST[] = "NULL";

namespace {

// --- Clock and waits (replaceable by tests) ---

int64_t system_now(void*) {
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

int32_t system_wait(void*, BIO* bio, int32_t for_write, int32_t timeout_ms) {
  return for_write ? bio_transport_wait_writable(bio, timeout_ms) : bio_transport_wait_readable(bio, timeout_ms);
}

const chssl_time_source kSystemTime = {system_now, system_wait, nullptr};
chssl_time_source g_time = kSystemTime;

// The time left to the deadline in whole milliseconds (rounded up), or `otherwise` when there is no
// deadline or it has passed.
int32_t wait_ms(int64_t deadline_us, int32_t no_deadline_ms, int32_t passed_ms) {
  // The two fallbacks are separate because the handshake needs them to differ: without a deadline
  // it waits without limit (-1), after a passed one only CHSSL_LATE_WAIT_MS.
  if (deadline_us <= 0) return no_deadline_ms;
  const int64_t left = deadline_us - g_time.now_us(g_time.user);
  if (left <= 0) return passed_ms;
  // With 1500 us left this gives (1500 + 999) / 1000 = 2 ms. Rounding down would turn the last
  // part of a millisecond into a wait of 0 and make the caller spin until the deadline.
  const int64_t ms = (left + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int32_t>(ms);
}

int32_t socket_code(int32_t number) { return err_make_code(number, ERR_KIND_SOCKET); }
int32_t last_socket_number() { return err_number(err_get_last(ERR_KIND_SOCKET)); }

int32_t tls_code(unsigned long error) {
  // An empty queue yields 0, which says nothing about the failure, so a fixed code takes its
  // place.
  return error != 0 ? err_make_code(static_cast<int32_t>(error), ERR_KIND_TLS) : ERR_TLS_NO_DETAILS;
}

void set_error(int32_t* out, int32_t code) {
  if (out) *out = code;
}

// OpenSSL 3 reports a transport end of file without a close alert as a TLS error; the engine treats it
// as the transport's end of file, as a system error without an error number.
bool unexpected_eof(int ssl_error) {
  if (ssl_error != SSL_ERROR_SSL) return false;
  // Peeks instead of taking the error out, so any other error is still queued for the caller. When
  // the answer is true, the caller clears the queue itself.
  const unsigned long e = ERR_peek_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Logs and reports every queued TLS error of a read or write; the first as a tagged code.
int32_t drain_errors(const chssl_verify_ctx* verify, const char* format, int ssl_error, int32_t report_code) {
  // Remembered before the loop empties the queue: every error is logged and reported, but the
  // caller gets the first.
  const unsigned long first = ERR_peek_error();
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    const char* reason = ERR_reason_error_string(e);
    chssl_log(verify, format, chssl_type(verify), ssl_error, static_cast<unsigned>(e), reason ? reason : "unknown");
    chssl_report_type_server_err(verify, report_code, err_text(tls_code(e)));
  }
  // With nothing queued the loop reports nothing, so the failure is reported once here without
  // details.
  if (first == 0) chssl_report_type_server_err(verify, report_code, err_text(ERR_TLS_NO_DETAILS));
  return tls_code(first);
}

void report_handshake_failure(const chssl_verify_ctx* verify, int32_t code, const char* err) {
  // These two codes take only the server argument, which is why their callers pass a null err.
  if (code == 41005 || code == 41008)
    chssl_report_server(verify, code);
  else
    chssl_report_server_err(verify, code, err);
}

// The opposite-direction wait of a read or write. 0 ready (go on), otherwise the operation fails:
// *error is set and the failure reported with report_code.
int32_t wait_other_direction(const chssl_verify_ctx* verify, BIO* bio, int32_t for_write, int64_t deadline_us,
                             const char* operation, int32_t report_code, int32_t* error) {
  // Both fallbacks are the stall limit, so this wait is never unlimited: 2.5 s before the deadline
  // it lasts 2500 ms, without a deadline 60000 ms.
  const int32_t ms = wait_ms(deadline_us, CHSSL_STALL_LIMIT_MS, CHSSL_STALL_LIMIT_MS);
  const int32_t waited = g_time.wait(g_time.user, bio, for_write, ms);
  if (waited == 0) return 0;
  // A result of 1 is a time-out and gets the fixed number 138; for other failures the number is
  // the one the wait left on this thread.
  const int32_t code = waited == 1 ? socket_code(CHSSL_ERR_TIMED_OUT) : socket_code(last_socket_number());
  const char* text = err_text(code);
  chssl_log(verify, "The %s channel %s transport wait failed: %s\n", chssl_type(verify), operation, text);
  chssl_report_type_server_err(verify, report_code, text);
  set_error(error, code);
  return -1;
}

// A system error under a read or write: logged, reported with report_code and set in *error.
void system_failure(const chssl_verify_ctx* verify, const char* operation, int32_t report_code, int32_t socket_error,
                    int32_t* error) {
  const int32_t code = socket_code(socket_error);
  const char* text = err_text(code);
  chssl_log(verify, "The %s channel %s encountered system error: %s\n", chssl_type(verify), operation, text);
  chssl_report_type_server_err(verify, report_code, text);
  set_error(error, code);
}

}  // namespace

void chssl_set_time_source(const chssl_time_source* source) {
  // Starting from the defaults is what makes a null source, or a null member, restore them.
  g_time = kSystemTime;
  if (source && source->now_us) g_time.now_us = source->now_us;
  if (source && source->wait) g_time.wait = source->wait;
  if (source) g_time.user = source->user;
}

SSL_CTX* chssl_ctx_new(int32_t* error) {
  // Leftovers from earlier calls on this thread would otherwise be returned as the reason for a
  // failure here.
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context || !SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION)) {
    set_error(error, tls_code(ERR_get_error()));
    // Also reached with a null context, which SSL_CTX_free ignores. The error is taken from the
    // queue before this call.
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, chssl_verify_callback);
  set_error(error, 0);
  return context;
}

int32_t chssl_new(SSL_CTX* context, BIO* bio, SSL** out, chssl_verify_ctx* verify, int32_t encryption_mode,
                  const char* type_name) {
  if (out) *out = nullptr;
  ERR_clear_error();
  // A missing argument leaves the handle null and so takes the same failure path as a library
  // error, with an empty queue giving ERR_TLS_NO_DETAILS.
  SSL* ssl = context && bio && out ? SSL_new(context) : nullptr;
  const bool null_cipher = encryption_mode == 1 || encryption_mode == 2;
  bool ready = ssl != nullptr;
  if (ready && null_cipher) {
    // The NULL suites exist only up to TLS 1.2 and only at security level 0: this handle alone.
    SSL_set_security_level(ssl, 0);
    // The cipher list set below governs TLS 1.2 and older only. Without this ceiling the peers
    // could settle on TLS 1.3 with one of its own encrypting suites, and the NULL list would have
    // no effect.
    ready = SSL_set_max_proto_version(ssl, TLS1_2_VERSION) == 1;
  } else if (ready) {
    ready = SSL_set_min_proto_version(ssl, TLS1_2_VERSION) == 1;
  }
  ready = ready && SSL_set_cipher_list(ssl, null_cipher ? CHSSL_NULL_CIPHER_LIST : CHSSL_CIPHER_LIST) == 1;
  if (!ready) {
    // Taken before the logging and SSL_free, which might change the queue.
    const int32_t code = tls_code(ERR_get_error());
    const char* text = err_text(code);
    chssl_log(verify, "Error creating the %s channel SSL handle: %s\n", type_name ? type_name : "", text);
    chssl_report_server_err(verify, 41012, text);
    SSL_free(ssl);
    return code;
  }
  // The verify mode and callback go on the handle: connector threads make handles from one shared
  // context at the same time, and changing the context under them would race with SSL_new.
  SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, chssl_verify_callback);
  SSL_set_app_data(ssl, verify);
  // Used only once reading ahead is on; set now because the buffer is made at the first read.
  SSL_set_default_read_buffer_len(ssl, CHSSL_READ_BUFFER_SIZE);
  // SSL_set_bio takes over a single reference when both directions are the same BIO, so one extra
  // is enough and the caller keeps its own.
  BIO_up_ref(bio);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  *out = ssl;
  return 0;
}

int32_t chssl_renew(SSL_CTX* context, BIO* bio, chssl_state* state, chssl_verify_ctx* verify,
                    int32_t encryption_mode, const char* type_name) {
  if (!state) return ERR_TLS_NO_DETAILS;
  // This drops the handle's reference to the transport. The caller must still hold its own, or bio
  // would be gone before chssl_new wraps it again.
  SSL_free(state->ssl);  // no close alert: the peer has already ended this TLS session
  state->ssl = nullptr;
  state->handshake_started = 0;
  state->established = 0;
  // Reading ahead and gathering belong to the old handle; an owner that wants them must turn them
  // on again for the new one.
  return chssl_new(context, bio, &state->ssl, verify, encryption_mode, type_name);
}

int32_t chssl_handshake(chssl_verify_ctx* verify, chssl_state* state, int64_t deadline_us, BIO* bio,
                        int32_t* error) {
  if (!state || !state->ssl) {
    set_error(error, ERR_TLS_NO_DETAILS);
    return 0;
  }
  const char* type = chssl_type(verify);
  if (state->trace) chssl_log(verify, "Initiating the %s channel SSL handshake\n", type);
  state->handshake_started = 1;
  for (;;) {
    // SSL_get_error looks at this queue, so an old entry would turn a mere would-block into
    // SSL_ERROR_SSL. The read and write loops clear it for the same reason.
    ERR_clear_error();
    const int result = SSL_do_handshake(state->ssl);
    // Saved at once, before later calls on this thread can replace it.
    const int32_t socket_error = last_socket_number();
    int ssl_error = SSL_get_error(state->ssl, result);
    if (unexpected_eof(ssl_error)) {
      ERR_clear_error();
      // With the queue cleared, the case below sees a transport end: 41005 when no socket error
      // was left, 41006 otherwise.
      ssl_error = SSL_ERROR_SYSCALL;
    }
    switch (ssl_error) {
      case SSL_ERROR_NONE:
        if (state->trace) chssl_log(verify, "The %s channel SSL handshake completes successfiully\n", type);
        state->established = 1;
        return 1;
      case SSL_ERROR_SSL: {
        const int32_t code = tls_code(ERR_get_error());
        const char* text = err_text(code);
        chssl_log(verify, "The %s channel SSL handshake fails: %s\n", type, text);
        report_handshake_failure(verify, 41004, text);
        set_error(error, code);
        return 0;
      }
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        const int32_t for_write = ssl_error == SSL_ERROR_WANT_WRITE;
        if (state->trace)
          chssl_log(verify,
                    for_write ? "Pausing the %s channel SSL handshake until more data can be sent\n"
                              : "Pausing the %s channel SSL handshake until more data arrives\n",
                    type);
        // Worked out anew on each round, so time already spent counts against the deadline. Once
        // that has passed, a further wait gets 1000 ms.
        const int32_t ms = wait_ms(deadline_us, -1, CHSSL_LATE_WAIT_MS);
        const int32_t waited = g_time.wait(g_time.user, bio, for_write, ms);
        // Goes round the outer loop; SSL_do_handshake then resumes from the state kept in the
        // handle.
        if (waited == 0) continue;
        if (waited == 1) {
          chssl_log(verify, "The %s channel SSL handshake fails: Timed out\n", type);
          report_handshake_failure(verify, 41008, nullptr);
          set_error(error, socket_code(CHSSL_ERR_TIMED_OUT));
          return 0;
        }
        // Read again because the wait failed, not the handshake call; socket_error still holds the
        // number from before the wait.
        const int32_t code = socket_code(last_socket_number());
        const char* text = err_text(code);
        chssl_log(verify, "The %s channel SSL handshake fails: Transport layer wait error: %s\n", type, text);
        report_handshake_failure(verify, 41007, text);
        set_error(error, code);
        return 0;
      }
      case SSL_ERROR_SYSCALL:
        if (socket_error != 0) {
          const int32_t code = socket_code(socket_error);
          const char* text = err_text(code);
          chssl_log(verify, "The %s channel SSL handshake fails: Transport layer error: %s\n", type, text);
          report_handshake_failure(verify, 41006, text);
          set_error(error, code);
        } else {
          chssl_log(verify, "The %s channel SSL handshake fails: Transport layer EOF detected\n", type);
          report_handshake_failure(verify, 41005, nullptr);
          set_error(error, socket_code(0));
        }
        return 0;
      // Outcomes such as SSL_ERROR_ZERO_RETURN end here without a log line or report; only *error
      // tells the caller.
      default:
        set_error(error, tls_code(ERR_get_error()));
        return 0;
    }
  }
}

void chssl_read_ahead(chssl_state* state) {
  if (state && state->ssl) SSL_set_read_ahead(state->ssl, 1);
}

bool chssl_holds_input(const chssl_state* state) {
  if (!state || !state->ssl) return false;
  // SSL_pending counts only bytes of a record already processed, whereas SSL_has_pending also sees
  // raw buffered ones. These may be just part of a record, so true does not promise that the next
  // read returns data.
  return SSL_pending(state->ssl) > 0 || (SSL_get_read_ahead(state->ssl) && SSL_has_pending(state->ssl));
}

int32_t chssl_gather_writes(chssl_state* state) {
  if (!state || !state->ssl) return 0;
  BIO* transport = SSL_get_rbio(state->ssl);
  if (!transport) return 0;
  // Different read and write BIOs are the mark that gathering is on, since chssl_new sets the same
  // one for both. chssl_holds_output relies on the same test.
  if (SSL_get_wbio(state->ssl) != transport) return 1;  // on already
  BIO* gather = BIO_new(BIO_f_buffer());
  if (!gather || BIO_set_write_buffer_size(gather, CHSSL_WRITE_BUFFER_SIZE) != 1) {
    // The handle has not been touched yet, so it goes on writing directly to the transport.
    // BIO_free accepts the null of a failed BIO_new.
    BIO_free(gather);
    return 0;
  }
  // The chain holds a reference of its own; the one the handle kept for writing is released when the
  // handle lets go of its old write BIO.
  BIO_up_ref(transport);
  BIO_push(gather, transport);
  // The handle now owns the buffer and, through it, the chain's reference. Only the write side
  // changes; reads still go straight to the transport.
  SSL_set0_wbio(state->ssl, gather);
  return 1;
}

bool chssl_holds_output(const chssl_state* state) {
  if (!state || !state->ssl) return false;
  BIO* out = SSL_get_wbio(state->ssl);
  return out != nullptr && out != SSL_get_rbio(state->ssl) && BIO_wpending(out) > 0;
}

int32_t chssl_flush(chssl_verify_ctx* verify, chssl_state* state, int32_t* error) {
  // Also true when gathering was never turned on, so callers may flush without asking first.
  if (!chssl_holds_output(state)) return 1;
  BIO* out = SSL_get_wbio(state->ssl);
  // Cleared so that a number read after a failed flush comes from this flush.
  err_set_last(0, ERR_KIND_SOCKET);
  if (BIO_flush(out) > 0) return 1;
  // The buffer keeps what was not sent, so the next flush carries on from there.
  if (BIO_should_retry(out)) {
    set_error(error, socket_code(CHSSL_ERR_WOULD_BLOCK));
    return -1;
  }
  const int32_t socket_error = last_socket_number();
  if (socket_error != 0)
    system_failure(verify, "SSL_write", 41003, socket_error, error);
  else
    set_error(error, socket_code(CHSSL_ERR_WRITE_EOF));
  return -1;
}

int32_t chssl_read(chssl_verify_ctx* verify, chssl_state* state, void* buffer, int32_t length, BIO* bio,
                   int32_t* error, int64_t deadline_us) {
  if (!state || !state->ssl || !buffer || length < 0) {
    set_error(error, ERR_TLS_NO_DETAILS);
    return -1;
  }
  const char* type = chssl_type(verify);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_read(state->ssl, buffer, length);
    // Looked up only on failure; after a success the thread's number has no meaning for this call.
    const int32_t socket_error = result <= 0 ? last_socket_number() : 0;
    int ssl_error = SSL_get_error(state->ssl, result);
    if (unexpected_eof(ssl_error)) {
      ERR_clear_error();
      ssl_error = SSL_ERROR_SYSCALL;
      // A socket error beside the missing close alert means that the connection broke instead of
      // ending, so that case goes on to be reported as a system failure.
      if (socket_error == 0) {  // the transport's end of file
        set_error(error, socket_code(0));
        return 0;
      }
    }
    switch (ssl_error) {
      case SSL_ERROR_NONE:
        if (state->trace) chssl_log(verify, "The %s channel SSL_read completed with %d bytes reqd\n", type, result);
        return result;
      case SSL_ERROR_WANT_READ:
        chssl_log(verify, "The %s channel SSL_read would block\n", type);
        set_error(error, socket_code(CHSSL_ERR_WOULD_BLOCK));
        return -1;
      // Handled here because the caller of a read waits for its transport to become readable, and
      // would sit waiting for the wrong event.
      case SSL_ERROR_WANT_WRITE:
        if (wait_other_direction(verify, bio, 1, deadline_us, "SSL_read", 41001, error) != 0) return -1;
        continue;
      case SSL_ERROR_SYSCALL:
        // Only a result of 0 without a socket error counts as the end of file; a negative result
        // stays a failure even without a number.
        if (result != 0 || socket_error != 0) {
          system_failure(verify, "SSL_read", 41001, socket_error, error);
          return -1;
        }
        set_error(error, socket_code(0));
        return 0;
      // The peer sent its close alert. The caller gets the same 0 as for a bare transport end;
      // only the log line tells them apart.
      case SSL_ERROR_ZERO_RETURN:
        chssl_log(verify, "The %s channel SSL_read detected SSL end of file\n", type);
        set_error(error, socket_code(0));
        return 0;
      default:
        set_error(error,
                  drain_errors(verify, "The %s channel SSL_read completed with error: sslcode=%d err=%08x reason=%s\n",
                               ssl_error, 41001));
        return -1;
    }
  }
}

int32_t chssl_write(chssl_verify_ctx* verify, chssl_state* state, const void* buffer, int32_t length, BIO* bio,
                    int32_t* error, int64_t deadline_us) {
  if (!state || !state->ssl || !buffer || length < 0) {
    set_error(error, ERR_TLS_NO_DETAILS);
    return -1;
  }
  // Sending nothing succeeds at once and never reaches SSL_write, where a result of 0 would mean
  // failure.
  if (length == 0) return 0;
  const char* type = chssl_type(verify);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_write(state->ssl, buffer, length);
    const int32_t socket_error = result <= 0 ? last_socket_number() : 0;
    int ssl_error = SSL_get_error(state->ssl, result);
    if (unexpected_eof(ssl_error)) {
      ERR_clear_error();
      ssl_error = SSL_ERROR_SYSCALL;
    }
    switch (ssl_error) {
      case SSL_ERROR_NONE:
        return result;
      // The mirror of the read case: the caller of a write waits for room to send, so the wait for
      // incoming data happens here.
      case SSL_ERROR_WANT_READ:
        if (wait_other_direction(verify, bio, 0, deadline_us, "SSL_write", 41003, error) != 0) return -1;
        continue;
      case SSL_ERROR_WANT_WRITE:
        // The next call must pass the same buffer and length: OpenSSL holds a half-sent record and
        // rejects a retry with other arguments, as no mode that relaxes this is set here.
        set_error(error, socket_code(CHSSL_ERR_WOULD_BLOCK));
        return -1;
      case SSL_ERROR_SYSCALL:
        if (socket_error != 0) {
          system_failure(verify, "SSL_write", 41003, socket_error, error);
        } else {
          // Writes use 108 for a vanished peer and return -1, which keeps it apart from the 0
          // returned for an empty write.
          set_error(error, socket_code(CHSSL_ERR_WRITE_EOF));
        }
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        chssl_log(verify, "The %s channel SSL_write detected SSL end of file\n", type);
        set_error(error, socket_code(CHSSL_ERR_WRITE_EOF));
        return -1;
      default:
        set_error(error, drain_errors(verify, "The %s channel encountered SSL error: sslcode=%d err=%08x reason=%s\n",
                                      ssl_error, 41003));
        return -1;
    }
  }
}

int32_t chssl_bio_read(chssl_verify_ctx* verify, chssl_state*, void* buffer, int32_t length, BIO* bio,
                       int32_t* error) {
  if (!bio || !buffer || length < 0) {
    set_error(error, socket_code(ERR_WSAEINVAL));
    return -1;
  }
  const int result = BIO_read(bio, buffer, length);
  if (result > 0) return result;
  if (result == 0) {
    chssl_log(verify, "The %s channel BIO_read detected end of file\n", chssl_type(verify));
    set_error(error, socket_code(0));
    return 0;
  }
  // The transport's own read set these flags, as finish does for UDP. A would-block is passed on
  // without a report, since it is no failure.
  if (BIO_should_retry(bio)) {
    set_error(error, socket_code(CHSSL_ERR_WOULD_BLOCK));
    return result;
  }
  // Fixed before the report runs, so nothing the reporter does on this thread can change the code
  // handed back.
  const int32_t code = socket_code(last_socket_number());
  chssl_report_type_server_err(verify, 41001, err_text(code));
  set_error(error, code);
  return result;
}

int32_t chssl_bio_write(chssl_verify_ctx* verify, chssl_state*, const void* buffer, int32_t length, BIO* bio,
                        int32_t* error) {
  if (!bio || !buffer || length < 0) {
    set_error(error, socket_code(ERR_WSAEINVAL));
    return -1;
  }
  const int result = BIO_write(bio, buffer, length);
  // Unlike in chssl_bio_read, 0 is not treated as an end of file: it is returned as it is, with
  // *error left untouched.
  if (result >= 0) return result;
  // Must be asked before anything is reported; otherwise a full transport would show up as a 41003
  // failure.
  if (BIO_should_retry(bio)) {
    set_error(error, socket_code(CHSSL_ERR_WOULD_BLOCK));
    return result;
  }
  const int32_t code = socket_code(last_socket_number());
  chssl_report_type_server_err(verify, 41003, err_text(code));
  set_error(error, code);
  return result;
}
