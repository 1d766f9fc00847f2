// The HTTP tunnel protocol on the session's HTTP thread: the TCP connection, building and sending
// requests, reading responses and their segments, and the poll, probe and connect-check timers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/sock_open.h"
#include "engine/platform/sock_options.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/transports/base64.h"
#include "engine/transports/httptrans_internal.h"

namespace {

const char* state_text(int32_t state) {
  // Indexed by the HTTPTRANS_STATE_ values, so the texts must keep the order of that enum; a new
  // state needs a text here and a higher bound in the check below.
  static const char* const kTexts[] = {"idle",
                                       "peparing the HTTP request",
                                       "sending the HTTP request headers",
                                       "sending the HTTP request content",
                                       "waiting for the HTTP response",
                                       "processing the HTTP response headers",
                                       "processing the HTTP response content",
                                       "terminating"};
  return state >= 0 && state <= 7 ? kTexts[state] : "unknown";
}

// Holds the session lock for a scope, so that a callback's early returns release it too. The event
// loop's callbacks and the thread body take it; the steps they call, such as format_request or
// read_body, run inside that hold and take no lock themselves.
struct lock_hold {
  explicit lock_hold(httptrans_session* s) : session(s) { sys_lock_acquire(s->lock, SYS_INFINITE); }
  ~lock_hold() { sys_lock_release(session->lock); }
  httptrans_session* session;
};

// Ends the event loop with an error (0 for none).
void fail(httptrans_session* session, int32_t error) {
  // The error is stored before the loop is aborted: once sev_run returns, httptrans_thread signals
  // the session event and wakes the waiters without touching error again.
  session->error = error;
  if (session->context) sevAbort(session->context);
}

void enable_outgoing(httptrans_session* session);
void enable_incoming(httptrans_session* session);

void disable_outgoing(httptrans_session* session, const char* why) {
  if (!session->outgoing) return;
  httptrans_trace(session, "Disabling HTTP outgoing callbacks: %s\n", why);
  sev_deregister_socket(session->context, &session->outgoing);
}

void disable_incoming(httptrans_session* session, const char* why) {
  if (!session->incoming) return;
  httptrans_trace(session, "Disabling HTTP incoming callbacks: %s\n", why);
  sev_deregister_socket(session->context, &session->incoming);
}

// --- Requests ---

void reset_request(httptrans_session* session) {
  // The sequence number is left alone, so the numbering runs on from one request to the next. An
  // offset of -1 means that the burst segment has not been placed yet.
  session->request_used = 0;
  session->request_data_segments = 0;
  session->included_at = -1;
  session->capacity_at = -1;
}

// Writes one segment at the end of the request and returns the offset of its head, not of its
// payload. Each segment takes the next sequence number; the counter is unsigned and goes from
// 4294967295 back to 0.
int32_t append_segment(httptrans_session* session, int32_t type, const void* payload, int32_t length) {
  const int32_t offset = session->request_used;
  const uint32_t sequence = session->sequence++;
  session->request_used += httptrans_put_segment(session->request + offset, type, sequence, payload, length);
  switch (type) {
    case HTTPTRANS_SEGMENT_OPEN:
      httptrans_trace(session, "Appended a tunnel open segment at offset %d, seq=%u length=%d\n", offset, sequence,
                      length);
      break;
    case HTTPTRANS_SEGMENT_DATA:
      ++session->request_data_segments;
      httptrans_trace(session,
                      "Appended a tunnel data segment at offset %d, seq=%u length=%d, new tunnel data segment "
                      "count=%d\n",
                      offset, sequence, length, session->request_data_segments);
      break;
    // start_request stores included_at only after this call returns, so it is still -1 for the
    // first burst segment and set for the second. That is how the trace tells the two apart.
    case HTTPTRANS_SEGMENT_BURST:
      httptrans_trace(session, "Appended a tunnel %s burst segment at offset %d, seq=%u length=%d\n",
                      session->included_at < 0 ? "included" : "capacity", offset, sequence, length);
      break;
    default:
      httptrans_trace(session, "Appended a tunnel request segment at offset %d, seq=%u length=%d\n", offset,
                      sequence, length);
      break;
  }
  return offset;
}

// Lays out what poll and data requests have in common: the open segment with the identifier, then
// the two burst segments. Data segments are appended after these, so the counts go in as zeros
// here and set_burst_counts fills them in once the number of data segments is known.
void start_request(httptrans_session* session) {
  reset_request(session);
  httptrans_set_state(session, HTTPTRANS_STATE_PREPARED);
  append_segment(session, HTTPTRANS_SEGMENT_OPEN, session->identifier, session->identifier_length);
  const uint8_t zero[2] = {0, 0};
  session->included_at = append_segment(session, HTTPTRANS_SEGMENT_BURST, zero, 2) + HTTPTRANS_SEGMENT_HEAD;
  session->capacity_at = append_segment(session, HTTPTRANS_SEGMENT_BURST, zero, 2) + HTTPTRANS_SEGMENT_HEAD;
}

// Call it after the last data segment, since the counts are worked out from request_data_segments.
// It overwrites the payloads placed by start_request, so it must not follow
// httptrans_prepare_connect, which leaves both offsets at -1.
void set_burst_counts(httptrans_session* session) {
  int32_t included = 0;
  int32_t capacity = 0;
  httptrans_burst_counts(session->request_data_segments, &included, &capacity);
  uint8_t* at = session->request + session->included_at;
  // High byte first: a count of 300 is stored as 1 and 44.
  at[0] = static_cast<uint8_t>(included >> 8);
  at[1] = static_cast<uint8_t>(included);
  at = session->request + session->capacity_at;
  at[0] = static_cast<uint8_t>(capacity >> 8);
  at[1] = static_cast<uint8_t>(capacity);
  httptrans_trace(session, "Set request burst counts to %d and %d\n", included, capacity);
}

// Builds the header of the prepared request. 0, or -1 after ending the loop.
int32_t format_request(httptrans_session* session) {
  time_value now{};
  time_now(&now, nullptr);
  // A number in milliseconds that differs between requests made at different times: 1000 seconds
  // and 250000 microseconds give 1000250.
  const int64_t unique = static_cast<int64_t>(now.seconds) * 1000 + now.microseconds / 1000;
  const httptrans_target target{session->server, session->port, session->proxied};
  int32_t length = 0;
  // The size of the request picks its form. From HTTPTRANS_POST_THRESHOLD bytes up, the segments
  // travel as the body of a POST; below that they are base64url text in the cookie of a GET, which
  // has no body.
  if (session->request_used >= HTTPTRANS_POST_THRESHOLD) {
    length = httptrans_format_post(session->header, sizeof session->header, target, unique, session->request_used);
    session->body_length = session->request_used;
    if (length >= 0)
      httptrans_trace(session, "Generated an HTTP POST request: header_length=%d, content_length=%d\n", length,
                      session->request_used);
  } else {
    const int32_t encoded =
        base64url_encode(session->request, static_cast<size_t>(session->request_used), session->cookie,
                         sizeof session->cookie);
    if (encoded < 0) {
      httptrans_trace(session, "Failed to encode cookie payload to base64\n");
      disable_outgoing(session, "Base64 encoding failure");
      fail(session, ERR_WSAEINVAL);
      return -1;
    }
    httptrans_trace(session, "Encoded %d bytes payload in cookie, new size=%d\n", session->request_used, encoded);
    length = httptrans_format_get(session->header, sizeof session->header, target, unique, session->cookie);
    // outgoing_callback goes by this zero to skip the body state after the header.
    session->body_length = 0;
    // The cookie carries the channel's own bytes: only its length is traced.
    if (length >= 0)
      httptrans_trace(session, "Generated an HTTP GET request: header_length=%d, cookie_length=%d\n", length,
                      encoded);
  }
  if (length < 0) {
    disable_outgoing(session, "Header buffer overflow detected");
    httptrans_trace(session, "Header buffer overflow detected while preparing request\n");
    fail(session, ERR_WSA_NOT_ENOUGH_MEMORY);
    return -1;
  }
  // Both send positions start at zero for each request; send_part moves them on, and they keep
  // their values between callbacks.
  session->header_length = length;
  session->header_sent = 0;
  session->body_sent = 0;
  session->timing.send_countdown = HTTPTRANS_SEND_RESPONSE_TICKS;
  httptrans_set_state(session, HTTPTRANS_STATE_SENDING_HEADER);
  return 0;
}

// Sends from data[*sent] to length. 1 complete, 0 would block, -1 after ending the loop.
int32_t send_part(httptrans_session* session, const void* data, int32_t length, int32_t* sent, const char* what) {
  // The position belongs to the session, so a partial send is picked up by the next callback. If
  // 500 of 700 bytes go out before the socket would block, *sent stays at 500 and the next call
  // sends the remaining 200.
  while (*sent < length) {
    // With MSG_NOSIGNAL a connection closed by the peer gives an error here instead of a SIGPIPE,
    // which would by default end the whole process.
    const ssize_t n = ::send(session->socket, static_cast<const char*>(data) + *sent,
                             static_cast<size_t>(length - *sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        httptrans_trace(session, "The socket send operation returns EWOULDBLOCK\n");
        return 0;
      }
      // Converted before anything else is called, because the trace may change errno.
      const int32_t error = err_socket_from_errno(errno);
      httptrans_trace(session, "Error writing to the HTTP socket: %s\n", err_text(err_make_code(error, 2)));
      disable_outgoing(session, "A socket error has occured");
      fail(session, error);
      return -1;
    }
    *sent += static_cast<int32_t>(n);
    httptrans_trace(session, "Sent %d bytes of %s\n", static_cast<int32_t>(n), what);
  }
  return 1;
}

void request_sent(httptrans_session* session) {
  // Only a request with data segments asks for a probe. response_processed hands the flag to
  // httptrans_after_response, which chooses the next step.
  if (session->request_data_segments > 0) {
    httptrans_trace(session, "The last request contained data - requesting delayed probe for response\n");
    session->probe_pending = 1;
  } else {
    httptrans_trace(session, "The last request contained no data\n");
  }
  httptrans_set_state(session, HTTPTRANS_STATE_WAITING);
  session->timing.response_wait = HTTPTRANS_RESPONSE_WAIT_TICKS;
  // The tunnel sends one request and then reads its response, so write interest ends before read
  // interest starts. Left registered, a writable socket would keep calling outgoing_callback with
  // nothing to send.
  disable_outgoing(session, "Request send complete");
  enable_incoming(session);
  // Bytes already read along with the previous response sit in session->response, and the socket
  // may have nothing more to report. The feigned read event gets incoming_callback to run for
  // them.
  if (session->response_held > 0 && session->incoming)
    sev_feign_read(session->context, session->incoming, session->socket);
}

void outgoing_callback(void* user, int32_t, sev_registration*, sev_context*) {
  auto* session = static_cast<httptrans_session*>(user);
  lock_hold hold(session);
  httptrans_trace(session, "The HTTP outgoing callback is invoked\n");
  // The states are tested one after another, not as alternatives, so one callback can build the
  // request, send its header and send its body. When the socket would block, the state and the
  // send position show the next callback where to go on.
  if (session->state == HTTPTRANS_STATE_PREPARED && format_request(session) != 0) return;
  if (session->state == HTTPTRANS_STATE_SENDING_HEADER) {
    const int32_t r = send_part(session, session->header, session->header_length, &session->header_sent,
                                "an HTTP header");
    if (r <= 0) return;
    if (session->body_length > 0)
      httptrans_set_state(session, HTTPTRANS_STATE_SENDING_BODY);
    else
      request_sent(session);
  }
  // Not reached for a GET: request_sent has already moved the state to HTTPTRANS_STATE_WAITING.
  if (session->state == HTTPTRANS_STATE_SENDING_BODY) {
    if (send_part(session, session->request, session->body_length, &session->body_sent, "HTTP content") <= 0) return;
    request_sent(session);
  }
  httptrans_trace(session, "The HTTP outgoing callback completes\n");
}

void enable_outgoing(httptrans_session* session) {
  // After the thread has left its event loop the context is null, and after a failed connect the
  // socket is -1; in both cases nothing is registered.
  if (!session->context || session->socket < 0) return;
  httptrans_trace(session, "Enabling HTTP outgoing callbacks\n");
  sev_register_socket(session->context, session->socket, SEV_WRITE, outgoing_callback, session, &session->outgoing);
}

// --- Responses ---

void header_event(void* user, const httptrans_header_parser* parser, int32_t kind, const char* text) {
  auto* session = static_cast<httptrans_session*>(user);
  switch (kind) {
    case HTTPTRANS_HEADER_EVENT_SUCCEEDED:
      httptrans_trace(session, "The last HTTP tunnel request Succeeded: %s\n", text);
      break;
    case HTTPTRANS_HEADER_EVENT_FAILED:
      httptrans_trace(session, "The last HTTP tunnel request failed: %s\n", text);
      break;
    case HTTPTRANS_HEADER_EVENT_BAD_LENGTH:
      httptrans_trace(session, "Invalid content length in reposnse: %s\n", text);
      break;
    case HTTPTRANS_HEADER_EVENT_STATE:
      httptrans_trace(session, "The HTTP header processing state is now: %s\n",
                      httptrans_header_state_text(parser->state));
      break;
    // The remaining kind, HTTPTRANS_HEADER_EVENT_LONG_LINE, comes with a null text, so the limit
    // is traced in place of the line.
    default:
      httptrans_trace(session, "Response header line longer than %d bytes\n", HTTPTRANS_RESPONSE_HEADER_SIZE - 1);
      break;
  }
}

void communication_error(httptrans_session* session, int32_t error) {
  disable_incoming(session, "A communication error has occured");
  fail(session, error);
}

// Receives into buffer. >0 bytes, 0 would block (the wait restarts), -1 after ending the loop.
int32_t receive(httptrans_session* session, void* buffer, int32_t size, const char* what) {
  for (;;) {
    // size must be above zero: recv returns 0 for an empty request too, and that would be taken
    // for the end of the connection. read_body therefore tests content_remaining before it calls.
    const ssize_t n = ::recv(session->socket, buffer, static_cast<size_t>(size), 0);
    if (n > 0) {
      httptrans_trace(session, "Read %d bytes of %s from the HTTP socket\n", static_cast<int32_t>(n), what);
      return static_cast<int32_t>(n);
    }
    if (n == 0) {
      httptrans_trace(session, "End of file reading from the HTTP socket\n");
      disable_incoming(session, "End of file on the HTTP socket");
      // A connection closed by the peer ends the loop with error 0, so it can be told from a
      // socket failure, which leaves its number in session->error.
      fail(session, 0);
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      httptrans_trace(session, "The HTTP socket recv operation returned EWOULDBLOCK\n");
      // Bytes may have arrived before this point, so the wait for the rest of the response starts
      // afresh.
      session->timing.response_wait = HTTPTRANS_RESPONSE_WAIT_TICKS;
      return 0;
    }
    const int32_t error = err_socket_from_errno(errno);
    httptrans_trace(session, "Error reading from the HTTP socket: %s\n", err_text(err_make_code(error, 2)));
    disable_incoming(session, "A socket error has occured");
    fail(session, error);
    return -1;
  }
}

// Segment results.
enum { SEGMENT_OK = 0, SEGMENT_WAIT = 1, SEGMENT_FAILED = 2 };

// Handles one complete segment for read_body. SEGMENT_FAILED is returned with session->error
// already set, which read_body passes on; SEGMENT_WAIT means that nothing of the segment was
// taken, so the same one must be given again later.
int32_t process_segment(httptrans_session* session, const httptrans_segment& segment) {
  switch (segment.type) {
    case HTTPTRANS_SEGMENT_OPEN: {
      httptrans_trace(session, "Processing a tunnel open segment, seq=%u, length=%d\n", segment.sequence,
                      segment.length);
      // An open segment answers the connect request and is accepted once; a further one fails the
      // response and leaves the identifier as it was.
      if (session->tunnel_open) {
        httptrans_trace(session, "Error: the tunnel open response was unrequested\n");
        session->error = ERR_WSAENOBUFS;
        return SEGMENT_FAILED;
      }
      if (segment.length > HTTPTRANS_ID_MAX) {
        httptrans_trace(session, "Error: The tunnel open session identifier that is too long\n");
        session->error = ERR_WSAEMSGSIZE;
        return SEGMENT_FAILED;
      }
      // The identifier in this segment replaces the stored one, and start_request sends it at the
      // head of each later poll or data request. The length check above keeps the copy inside
      // identifier.
      std::memcpy(session->identifier, segment.payload, static_cast<size_t>(segment.length));
      session->identifier_length = segment.length;
      session->tunnel_open = 1;
      char hex[2 * HTTPTRANS_ID_MAX + 1];
      // Each byte becomes two digits, and snprintf's third byte, the NUL, is overwritten by the
      // next pair. The bytes 0x0a 0xff give "0aff".
      for (int32_t i = 0; i < segment.length; ++i) std::snprintf(hex + 2 * i, 3, "%02x", segment.payload[i]);
      // Needed for an empty identifier, where the loop writes nothing.
      hex[2 * segment.length] = '\0';
      httptrans_trace(session, "The tunnel open session identifier is '%s'\n", hex);
      // tunnel_open and the identifier are set before the signal, so a thread that waits on the
      // event finds them ready.
      sys_event_signal(session->event);
      return SEGMENT_OK;
    }
    case HTTPTRANS_SEGMENT_DATA: {
      httptrans_trace(session, "Processing a tunnel data segment, seq=%u, length=%d\n", segment.sequence,
                      segment.length);
      if (segment.length > HTTPTRANS_DATA_MAX) {
        httptrans_trace(session,
                        "Communication error: Encountered a data segment of length %d but the max should be %d\n",
                        segment.length, HTTPTRANS_DATA_MAX);
        session->error = ERR_WSAEMSGSIZE;
        return SEGMENT_FAILED;
      }
      // An empty data segment takes no buffer and does not set data_received, so it does not count
      // as data when the next step is chosen.
      if (segment.length == 0) return SEGMENT_OK;
      httptrans_buffer* buffer = httptrans_pool_take(&session->receive_pool);
      if (!buffer) {
        httptrans_trace(session, "No available buffers for receiving data\n");
        // With nonblocking set, the response is held until the application frees a buffer.
        // Otherwise running out of receive buffers fails the response and ends the loop.
        if (session->nonblocking) return SEGMENT_WAIT;
        session->error = ERR_WSAENOBUFS;
        return SEGMENT_FAILED;
      }
      httptrans_trace(session, "Allocated incoming data buffer %d\n", buffer->number);
      std::memcpy(buffer->data, segment.payload, static_cast<size_t>(segment.length));
      buffer->position = 0;
      buffer->length = segment.length;
      // The buffer is filled before it is queued, and both the queue and the pending count are up
      // to date before httptrans_post_receive wakes a reader.
      httptrans_pool_enqueue(&session->receive_pool, buffer);
      httptrans_trace(session, "Enqueuing an incoming data buffer %d, length %d\n", buffer->number, segment.length);
      session->pending += segment.length;
      session->data_received = 1;
      httptrans_post_receive(session);
      return SEGMENT_OK;
    }
    case HTTPTRANS_SEGMENT_CLOSE:
      httptrans_trace(session, "Processing a tunnel close segment, seq=%u, length=%d\n", segment.sequence,
                      segment.length);
      return SEGMENT_OK;
    case HTTPTRANS_SEGMENT_BURST:
      httptrans_trace(session, "Processing a tunnel burst segment, seq=%u, length=%d, count=%d\n", segment.sequence,
                      segment.length, httptrans_burst_count(segment));
      return SEGMENT_OK;
    case HTTPTRANS_SEGMENT_STATS:
      httptrans_trace(session, "Processing a tunnel stats segment, seq=%u, length=%d, stats_value=%lld\n",
                      segment.sequence, segment.length, static_cast<long long>(httptrans_stats_value(segment)));
      return SEGMENT_OK;
    // A segment of another type is accepted without effect; read_body steps over it by its length.
    default:
      return SEGMENT_OK;
  }
}

void response_processed(httptrans_session* session) {
  disable_incoming(session, "Response has been processed");
  // The state must be idle before the next step is chosen, because httptrans_prepare_data and
  // httptrans_prepare_poll return at once in any other state.
  httptrans_set_state(session, HTTPTRANS_STATE_IDLE);
  if (session->response_held > 0)
    httptrans_trace(session, "There are %d extra bytes in buffer after processing response\n",
                    session->response_held);
  switch (httptrans_after_response(session->send_pool.queue_count > 0, session->data_received,
                                   session->probe_pending)) {
    case HTTPTRANS_NEXT_DATA:
      httptrans_prepare_data(session);
      break;
    case HTTPTRANS_NEXT_POLL:
      httptrans_prepare_poll(session);
      break;
    case HTTPTRANS_NEXT_PROBE: {
      httptrans_trace(session, "Registering a delayed probe for a remote response %d ms hence\n", HTTPTRANS_PROBE_MS);
      // A handle that is still set means a probe is already due, so a second timer is not started.
      // httptrans_probe_callback clears the handle when it fires.
      if (!session->probe_timer)
        sev_register_timer_ms(session->context, HTTPTRANS_PROBE_MS, 0, httptrans_probe_callback, session,
                              &session->probe_timer);
      session->probe_pending = 0;
      break;
    }
    default:
      break;
  }
  // Cleared last, since httptrans_after_response above reads it for the response just finished;
  // the next response starts from zero.
  session->data_received = 0;
}

// State 6: segments out of the body, then more of the body. Returns after ending the loop, on would
// block, when stalled for a receive buffer, or when the response is done.
void read_body(httptrans_session* session) {
  // Complete segments are worked off before more is received, because read_header may already have
  // put part or all of the body into content. Three counts keep the place: content_parsed is never
  // above content_buffered, and content_buffered plus content_remaining is the length from the
  // header.
  for (;;) {
    httptrans_segment segment{};
    while (httptrans_scan_segment(session->content + session->content_parsed,
                                  session->content_buffered - session->content_parsed, &segment)) {
      const int32_t r = process_segment(session, segment);
      if (r == SEGMENT_WAIT) {
        // Resumed by httptrans_receive_buffer_freed: no callback runs meanwhile.
        session->receive_stalled = 1;
        // content_parsed has not moved past the segment, so it is scanned and processed again when
        // reading resumes. Read interest is dropped meanwhile; otherwise a readable socket would
        // keep calling back with no buffer to fill.
        disable_incoming(session, "Waiting for a free receive buffer");
        return;
      }
      if (r == SEGMENT_FAILED) {
        communication_error(session, session->error);
        return;
      }
      // Advances past head and payload together: a segment with 100 payload bytes moves the
      // position by HTTPTRANS_SEGMENT_HEAD + 100.
      session->content_parsed += HTTPTRANS_SEGMENT_HEAD + segment.length;
    }
    if (session->content_remaining == 0) {
      if (session->content_parsed < session->content_buffered) {
        // A segment that claims more than the body holds: its bytes would be lost.
        httptrans_trace(session, "Communication error: the response content ends inside a segment\n");
        communication_error(session, ERR_WSAEMSGSIZE);
        return;
      }
      response_processed(session);
      return;
    }
    // Asks for no more than the body still lacks, so bytes of a later response stay in the socket.
    const int32_t n = receive(session, session->content + session->content_buffered, session->content_remaining,
                              "response content");
    if (n <= 0) return;
    session->content_buffered += n;
    session->content_remaining -= n;
  }
}

// State 5: header lines. Returns when the header is done (state 6), on would block or after ending.
int32_t read_header(httptrans_session* session) {
  // Feeds the parser until the header ends. The parser keeps its own state, so returning on would
  // block loses nothing: the next callback comes back here and carries on in the middle of a line
  // if need be. A result of -1 covers that case as well as a failure.
  for (;;) {
    // Bytes kept from the previous response are parsed before the socket is read again.
    if (session->response_held == 0) {
      const int32_t n = receive(session, session->response, HTTPTRANS_RESPONSE_HEADER_SIZE - 1, "response header");
      if (n <= 0) return -1;
      session->response_held = n;
    }
    int32_t consumed = 0;
    const int32_t r = httptrans_header_feed(&session->parser, session->response, session->response_held, &consumed);
    if (r == HTTPTRANS_HEADER_MORE) {
      // The parser has copied what it needs, so the whole buffer can be refilled.
      session->response_held = 0;
      continue;
    }
    if (r == HTTPTRANS_HEADER_FAILED) {
      communication_error(session, session->parser.error);
      return -1;
    }
    const int32_t length = session->parser.content_length;
    httptrans_trace(session, "Done processing headers %d bytes of content to follow\n", length);
    // Splits the bytes after the header between this body and the next response. With 700 bytes
    // held, a header of 200 and a length of 300, rest is 500: 300 bytes go to content, the last
    // 200 move to the front of response, and content_remaining is 0.
    int32_t rest = session->response_held - consumed;
    const char* body = session->response + consumed;
    if (rest == 0 && session->parser.after_cr) {
      // The header ended on the last byte received, a CR: its LF may still come. Body bytes never
      // begin with a line feed (no segment type is 10), so one is taken as the header's.
      char next = 0;
      // Looks without removing, so that a byte which is not a line feed stays in the socket as the
      // first of the body. If the line feed was already in the buffer, httptrans_header_feed has
      // taken it and this branch does nothing.
      const ssize_t peeked = ::recv(session->socket, &next, 1, MSG_PEEK);
      if (peeked == 1 && next == '\n') (void)::recv(session->socket, &next, 1, 0);
    }
    const int32_t taken = rest < length ? rest : length;
    std::memcpy(session->content, body, static_cast<size_t>(taken));
    rest -= taken;
    // Source and destination lie in the same buffer and can overlap, hence memmove.
    std::memmove(session->response, body + taken, static_cast<size_t>(rest));
    session->response_held = rest;
    session->content_buffered = taken;
    session->content_parsed = 0;
    session->content_remaining = length - taken;
    session->timing.response_wait = HTTPTRANS_RESPONSE_WAIT_TICKS;
    httptrans_set_state(session, HTTPTRANS_STATE_READING_BODY);
    return 0;
  }
}

void incoming_callback(void* user, int32_t, sev_registration*, sev_context*) {
  auto* session = static_cast<httptrans_session*>(user);
  lock_hold hold(session);
  httptrans_trace(session, "The HTTP incoming callback is invoked\n");
  // The first read event after a request starts a new response. httptrans_header_reset does not
  // touch the event sink, so it is set here before the parser is fed.
  if (session->state == HTTPTRANS_STATE_WAITING) {
    httptrans_header_reset(&session->parser);
    session->parser.event = header_event;
    session->parser.event_user = session;
    session->timing.response_wait = HTTPTRANS_RESPONSE_WAIT_TICKS;
    httptrans_set_state(session, HTTPTRANS_STATE_READING_HEADER);
  }
  if (session->state == HTTPTRANS_STATE_READING_HEADER && read_header(session) != 0) return;
  // Goes straight on to the body in the same callback: it may have arrived whole with the header,
  // and then the socket would report nothing more to read.
  if (session->state == HTTPTRANS_STATE_READING_BODY) read_body(session);
  httptrans_trace(session, "The HTTP incoming callback completes\n");
}

void enable_incoming(httptrans_session* session) {
  if (!session->context || session->socket < 0) return;
  httptrans_trace(session, "Enabling HTTP incoming callbacks\n");
  sev_register_socket(session->context, session->socket, SEV_READ, incoming_callback, session, &session->incoming);
}

// --- Timers ---

void poll_callback(void* user, sev_timer*, sev_context* context) {
  auto* session = static_cast<httptrans_session*>(user);
  lock_hold hold(session);
  session->poll_timer = nullptr;  // a one-shot timer's handle is dead once it fires
  httptrans_trace(session, "The HTTP poll timer callback is invoked\n");
  int32_t flags = 0;
  // Before the tunnel is open the connect request is the only one.
  const int32_t state = session->state == HTTPTRANS_STATE_IDLE && !session->tunnel_open ? HTTPTRANS_STATE_PREPARED
                                                                                         : session->state;
  // Each firing counts as one tick on the timing record. The state decides what the tick means,
  // and the flags bring back what is worth a trace line.
  const int32_t tick = httptrans_poll_tick(&session->timing, state, &flags);
  if (tick == HTTPTRANS_TICK_POLL) {
    httptrans_prepare_poll(session);
  } else if (tick != HTTPTRANS_TICK_STOP) {
    httptrans_trace(session, "Poll probe skipped: The session state is not idle\n");
    if (tick == HTTPTRANS_TICK_TIMED_OUT) {
      httptrans_trace(session, "The response wait has timed out\n");
      // Leaves without registering the timer again, since the loop is ending.
      fail(session, ERR_WSAETIMEDOUT);
      return;
    }
    if (state >= HTTPTRANS_STATE_WAITING && state <= HTTPTRANS_STATE_READING_BODY)
      httptrans_trace(session, "The response wait count decremented to %d\n", session->timing.response_wait);
    if (flags & HTTPTRANS_TICK_EXCESSIVE) httptrans_trace(session, "Excessive response time detected\n");
    if (flags & HTTPTRANS_TICK_BURST_REDUCED)
      httptrans_trace(session, "Reducing MAX burst segments due to long send response time\n");
  }
  // The timer fires once per registration, so it goes on only because it is registered again here.
  // HTTPTRANS_TICK_STOP ends the chain.
  if (tick != HTTPTRANS_TICK_STOP)
    sev_register_timer_ms(context, HTTPTRANS_POLL_MS, 0, poll_callback, session, &session->poll_timer);
  httptrans_trace(session, "The HTTP poll timer callback completes\n");
}

// --- TCP connection ---

void connect_failed(httptrans_session* session, int32_t error) {
  httptrans_trace(session, "The TCP connection attempt to %s, port %d failed: %s\n",
                  session->proxied ? session->proxy : session->server,
                  session->proxied ? session->proxy_port : session->port, err_text(err_make_code(error, 2)));
  // Both handles are given up before the socket is closed, so the loop is not left watching a
  // descriptor number that the system may hand out again.
  if (session->connect_registration) sev_deregister_socket(session->context, &session->connect_registration);
  if (session->check_timer) sev_deregister_timer(session->context, &session->check_timer);
  if (session->socket >= 0) sock_close(session->socket);
  session->socket = -1;
  session->error = error;
  // The socket, the error and this flag are in place before the signal, so a thread woken by the
  // event sees the finished result.
  session->connect_failed = 1;
  sys_event_signal(session->event);
}

void connect_succeeded(httptrans_session* session) {
  // The attempt's registration and its repeating check timer end here; requests use the separate
  // outgoing and incoming registrations on the same socket.
  if (session->connect_registration) sev_deregister_socket(session->context, &session->connect_registration);
  if (session->check_timer) sev_deregister_timer(session->context, &session->check_timer);
  session->error = 0;
  session->connect_done = 1;
  sys_event_signal(session->event);
}

int32_t pending_socket_error(httptrans_session* session, int32_t* error) {
  int value = 0;
  socklen_t length = sizeof value;
  // Reading SO_ERROR also clears it, so an error is reported once. That is why the callbacks pass
  // the value on to judge_attempt instead of having it read again. A result of -1 means the query
  // itself failed, and *error then holds that failure.
  if (::getsockopt(session->socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
    *error = err_socket_from_errno(errno);
    return -1;
  }
  *error = value == 0 ? 0 : err_socket_from_errno(value);
  return 0;
}

int32_t remaining_ms(httptrans_session* session) {
  const int64_t left = session->connect_deadline - httptrans_now_us(session);
  // Rounds up, so that time still left never becomes 0: 1 microsecond gives 1 ms and 1500 give 2
  // ms. A deadline that has passed gives 0.
  return left <= 0 ? 0 : static_cast<int32_t>((left + 999) / 1000);
}

// The pending error of an attempt in progress, as the check timer and the completion callback judge it.
void judge_attempt(httptrans_session* session, int32_t error) {
  const char* host = session->proxied ? session->proxy : session->server;
  const int32_t port = session->proxied ? session->proxy_port : session->port;
  const int64_t left = session->connect_deadline - httptrans_now_us(session);
  // Error 0 counts as still in progress here, because the check timer can fire before the
  // connection is decided; connect_complete_callback handles 0 itself and does not come here with
  // it. An address in use is final when less than 1.001 seconds remain: with 900 ms left the
  // attempt is reported as timed out, with 5 seconds left the branch below tries again.
  if ((error == 0 || error == ERR_WSAEINPROGRESS || error == ERR_WSAEWOULDBLOCK) ||
             (error == ERR_WSAEADDRINUSE && left < 1001000)) {
    if (left <= 0 || error == ERR_WSAEADDRINUSE) {
      httptrans_trace(session, "The TCP connection attempt to %s, port %d has exceeded the allotted time\n", host,
                      port);
      connect_failed(session, ERR_WSAETIMEDOUT);
    } else {
      httptrans_trace(session, "The TCP connection attempt to %s, port %d is still in progress\n", host, port);
    }
  } else if (error == ERR_WSAEADDRINUSE) {
    httptrans_trace(session, "Retrying the connection attempt\n");
    // The old attempt is cleared away completely before the new one: httptrans_tcp_connect opens a
    // socket only while session->socket is negative, and it registers a callback and check timer
    // of its own.
    if (session->connect_registration) sev_deregister_socket(session->context, &session->connect_registration);
    if (session->check_timer) sev_deregister_timer(session->context, &session->check_timer);
    sock_close(session->socket);
    session->socket = -1;
    // The new deadline is now plus the time left, so a retry does not get the full timeout again.
    httptrans_tcp_connect(session, remaining_ms(session));
  } else {
    connect_failed(session, error);
  }
}

void connect_complete_callback(void* user, int32_t, sev_registration*, sev_context*) {
  auto* session = static_cast<httptrans_session*>(user);
  lock_hold hold(session);
  httptrans_trace(session, "Connection complete callback invoked\n");
  int32_t error = 0;
  // A failed connect also reports the socket writable: its pending error decides.
  if (pending_socket_error(session, &error) != 0) {
    connect_failed(session, error);
  } else if (error == 0) {
    // The socket is writable and has no pending error, which for a connect in progress means it is
    // established.
    connect_succeeded(session);
  } else {
    judge_attempt(session, error);
  }
  httptrans_trace(session, "Connection complete callback completed\n");
}

void connect_check_callback(void* user, sev_timer*, sev_context*) {
  auto* session = static_cast<httptrans_session*>(user);
  lock_hold hold(session);
  httptrans_trace(session, "Connection check timer callback invoked\n");
  // Does nothing once the attempt has been decided or the socket is gone.
  if (session->socket >= 0 && !session->connect_done && !session->connect_failed) {
    int32_t error = 0;
    if (pending_socket_error(session, &error) != 0)
      connect_failed(session, error);
    else
      judge_attempt(session, error);
  }
  httptrans_trace(session, "Connection check timer callback completed\n");
}

void raise_buffer(httptrans_session* session, int option, const char* text) {
  int size = 0;
  socklen_t length = sizeof size;
  // Only raises: a buffer of 65536 bytes or more, or one whose size cannot be read, is left as it
  // is.
  if (::getsockopt(session->socket, SOL_SOCKET, option, &size, &length) != 0 || size >= 65536) return;
  size = 65536;
  ::setsockopt(session->socket, SOL_SOCKET, option, &size, sizeof size);
  // Read back for the trace because the system may grant a size other than the one asked for. text
  // must be a format with exactly one %d.
  length = sizeof size;
  if (::getsockopt(session->socket, SOL_SOCKET, option, &size, &length) == 0) httptrans_trace(session, text, size);
}

}  // namespace

void httptrans_probe_callback(void* user, sev_timer*, sev_context*) {
  auto* session = static_cast<httptrans_session*>(user);
  lock_hold hold(session);
  // The timer has fired, so its handle is dropped; this lets response_processed register the next
  // probe.
  session->probe_timer = nullptr;
  httptrans_trace(session, "The HTTP probe remote response timer callback is invoked\n");
  // If another request got started during the delay, its response will show whether the peer has
  // data, so the probe is dropped.
  if (session->state == HTTPTRANS_STATE_IDLE)
    httptrans_prepare_poll(session);
  else
    httptrans_trace(session, "Probe for remote response skipped: The session state is not idle\n");
  httptrans_trace(session, "The HTTP probe remote response timer callback completes\n");
}

void httptrans_trace(httptrans_session* session, const char* format, ...) {
  if (!session->trace_function) return;
  // Longer texts are cut to 511 characters and the NUL.
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // The finished text goes through "%s", so a percent sign in a server's header line is not read
  // as a format.
  session->trace_function(session->trace_store, "%s", text);
}

int64_t httptrans_now_us(httptrans_session* session) {
  // Deadlines and the event loop's timers have to run on the same clock: httptrans_thread gives
  // this time source to the context as well.
  if (session->has_time_source && session->time_source.now_us)
    return session->time_source.now_us(session->time_source.user);
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

void httptrans_set_state(httptrans_session* session, int32_t state) {
  session->state = state;
  httptrans_trace(session, "The HTTP transport session state is now: %s\n", state_text(state));
}

void httptrans_tcp_connect(httptrans_session* session, int32_t timeout_ms) {
  const char* host = session->proxied ? session->proxy : session->server;
  const int32_t port = session->proxied ? session->proxy_port : session->port;
  // Milliseconds become microseconds in 64 bits, so a large timeout does not overflow: 30000 ms
  // adds 30000000.
  session->connect_deadline = httptrans_now_us(session) + static_cast<int64_t>(timeout_ms) * 1000;
  httptrans_trace(session,
                  "Attempting asynchronous TCP connection to %s, port %d. Remaining connection time is %d "
                  "milliseconds\n",
                  host, port, timeout_ms);
  session->connect_failed = 0;
  // Expects session->socket to be -1 on entry; with a socket already open the loop body does not
  // run. Each pass uses a new socket, and the loop repeats only for an address in use.
  while (session->socket < 0) {
    session->socket = sock_open_for_host(host, 2, SOCK_KIND_STREAM, port, reinterpret_cast<sockaddr*>(&session->target));
    if (session->socket < 0) {
      const int32_t error = err_number(err_get_last(ERR_KIND_SOCKET));
      httptrans_trace(session, "Unable to create a TCP socket for HTTP communication with '%s': %s\n", host,
                      err_text(err_make_code(error, 2)));
      session->error = error;
      session->connect_failed = 1;
      return;
    }
    // Set before connect, so that the call returns at once instead of holding the HTTP thread, and
    // the session lock with it, until the peer answers.
    sock_set_blocking(session->socket, 0);
    sock_set_nagle(session->socket, 0);
    // Done before connect because TCP settles its window scaling in the handshake, so a receive
    // buffer raised later may not get its full use.
    raise_buffer(session, SO_RCVBUF, "The HTTP receive socket buffer size has been set to %d bytes\n");
    raise_buffer(session, SO_SNDBUF, "The HTTP send socket buffer size has been set to %d bytes\n");
    // target is filled in for either address family, and connect needs the size that belongs to
    // the one chosen.
    const socklen_t length =
        session->target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(session->socket, reinterpret_cast<sockaddr*>(&session->target), length) == 0) {
      httptrans_trace(session, "The TCP connection attempt succeeded synchronously\n");
      session->connect_done = 1;
      return;
    }
    const int32_t error = err_socket_from_errno(errno);
    // The socket is closed and set back to -1, which is what makes the loop open another one.
    if (errno == EADDRINUSE) {
      httptrans_trace(session, "EADDRINUSE error on TCP connection attempt - will retry\n");
      sock_close(session->socket);
      session->socket = -1;
      continue;
    }
    if (errno == EINPROGRESS || errno == EAGAIN || errno == ENOTCONN) {
      session->error = error;
      httptrans_trace(session, "The TCP connection attempt is in progress\n");
      // Two watchers follow the attempt: the write event reports its end, and the repeating timer
      // enforces the deadline, since a peer that never answers causes no event for a long time.
      sev_register_socket(session->context, session->socket, SEV_WRITE, connect_complete_callback, session,
                          &session->connect_registration);
      sev_register_timer_ms(session->context, HTTPTRANS_CONNECT_CHECK_MS, HTTPTRANS_CONNECT_CHECK_MS,
                            connect_check_callback, session, &session->check_timer);
      return;
    }
    httptrans_trace(session, "The TCP connection attemptfailed: %s\n", err_text(err_make_code(error, 2)));
    sock_close(session->socket);
    session->socket = -1;
    session->error = error;
    session->connect_failed = 1;
    return;
  }
}

// Unlike the other requests it carries one connect segment with the protocol version, and no open
// or burst segments: the identifier arrives with the response to it. The state is not tested here,
// so the caller must see that the session is idle.
void httptrans_prepare_connect(httptrans_session* session) {
  httptrans_trace(session, "Preparing a tunnel connect request\n");
  reset_request(session);
  httptrans_set_state(session, HTTPTRANS_STATE_PREPARED);
  const uint8_t version = HTTPTRANS_VERSION;
  append_segment(session, HTTPTRANS_SEGMENT_CONNECT, &version, 1);
  enable_outgoing(session);
}

void httptrans_prepare_poll(httptrans_session* session) {
  // Callers need not check first: a poll asked for while another request is under way, or before
  // the tunnel is open, is dropped.
  if (session->state != HTTPTRANS_STATE_IDLE || !session->tunnel_open) return;
  // The response to a poll may bring data that needs receive buffers. With too few free, the poll
  // is only noted in poll_suppressed, and httptrans_receive_buffer_freed sends it once there is
  // room.
  if (session->receive_pool.free_count < HTTPTRANS_POLL_MIN_FREE) {
    httptrans_trace(session, "Tunnel poll request supressed - insufficient incomming buffer capacity\n");
    session->poll_suppressed = 1;
    return;
  }
  session->poll_suppressed = 0;
  httptrans_trace(session, "Preparing a tunnel poll request\n");
  start_request(session);
  set_burst_counts(session);
  enable_outgoing(session);
}

void httptrans_prepare_data(httptrans_session* session) {
  if (session->state != HTTPTRANS_STATE_IDLE || !session->tunnel_open) return;
  httptrans_trace(session, "Preparing a tunnel data request\n");
  start_request(session);
  httptrans_pool* pool = &session->send_pool;
  // Takes queued buffers in order, at most max_burst of them; the rest stay queued for a later
  // request. An empty queue ends the loop early.
  while (session->request_data_segments < session->timing.max_burst) {
    httptrans_buffer* buffer = httptrans_pool_first(pool);
    if (!buffer) break;
    append_segment(session, HTTPTRANS_SEGMENT_DATA, buffer->data, buffer->length);
    // The payload is in the request by now. The buffer must leave the queue before it joins the
    // free list, or its number would be in both and it could be filled again while still queued.
    httptrans_pool_dequeue(pool);
    httptrans_pool_give(pool, buffer);
    httptrans_trace(session, "Deallocated outgoing data buffer %d (Free count: %d)\n", buffer->number,
                    pool->free_count);
    // With 256 buffers this holds from 128 free ones up, so senders are woken when half the pool
    // is free and not for a single buffer.
    if (pool->free_count > HTTPTRANS_BUFFERS / 2 - 1) httptrans_post_send(session);
  }
  set_burst_counts(session);
  enable_outgoing(session);
}

void httptrans_receive_buffer_freed(httptrans_session* session) {
  // Picks up where read_body stopped. The state and context are tested because the session may
  // have ended or moved on since.
  if (session->receive_stalled && session->context && session->state == HTTPTRANS_STATE_READING_BODY) {
    session->receive_stalled = 0;
    enable_incoming(session);
    // The rest of the body may already be in content with nothing left in the socket, so a read
    // event is feigned to make incoming_callback run.
    if (session->incoming) sev_feign_read(session->context, session->incoming, session->socket);
  }
  // The same limit as in httptrans_prepare_poll, written as greater than one less, so the poll is
  // not held back again. poll_suppressed makes sure that only a poll that was really due is sent.
  if (session->state == HTTPTRANS_STATE_IDLE && session->poll_suppressed &&
      session->receive_pool.free_count > HTTPTRANS_POLL_MIN_FREE - 1)
    httptrans_prepare_poll(session);
}

namespace {
// Wakes the waiters that want this direction and have not been woken yet. The mark in woken keeps
// a second post from waking the same thread again before it has run.
void post(httptrans_session* session, bool receive, int32_t* remembered) {
  bool woke = false;
  for (httptrans_waiter* w = session->waiters; w; w = w->next) {
    if ((receive ? w->want_receive : w->want_send) && !w->woken) {
      w->woken = 1;
      sys_thread_wake(w->slot);
      woke = true;
    }
  }
  // Nobody was there to wake, so the post is kept in the session; without this a thread that
  // starts waiting a moment later would miss it.
  if (!woke) *remembered = 1;
}
}  // namespace

void httptrans_post_receive(httptrans_session* session) { post(session, true, &session->receive_remembered); }
void httptrans_post_send(httptrans_session* session) { post(session, false, &session->send_remembered); }

void httptrans_wake_all(httptrans_session* session) {
  // Takes no account of what a waiter wants or whether it was woken before, because the end of the
  // tunnel concerns all of them.
  for (httptrans_waiter* w = session->waiters; w; w = w->next) {
    w->woken = 1;
    sys_thread_wake(w->slot);
  }
  // Set even if waiters were woken, so a thread that comes to wait after the end also finds
  // something remembered in both directions.
  session->receive_remembered = 1;
  session->send_remembered = 1;
}

int32_t httptrans_thread(void* user) {
  auto* session = static_cast<httptrans_session*>(user);
  httptrans_trace(session, "The HTTP thread starts\n");
  sev_context* context = sev_create(1, 0, nullptr, nullptr);
  if (!context) {
    httptrans_trace(session, "The HTTP thread failed to initialize its thread context\n");
    // The event is signalled on this path too, as the thread that started this one may be waiting
    // for it; the terminating state tells it that the start failed.
    lock_hold hold(session);
    session->error = ERR_WSAENOBUFS;
    httptrans_set_state(session, HTTPTRANS_STATE_TERMINATING);
    sys_event_signal(session->event);
    return 1;
  }
  {
    lock_hold hold(session);
    // Set before the first timer is registered, so that the timer is measured on the same clock as
    // the deadlines.
    if (session->has_time_source) sev_set_time_source(context, &session->time_source);
    // From here on other threads can register sockets and timers through the session, which is why
    // it happens under the lock and before the start-up signal.
    session->context = context;
    sev_register_timer_ms(context, HTTPTRANS_POLL_MS, 0, poll_callback, session, &session->poll_timer);
    httptrans_trace(session, "The HTTP thread is signalling its start up\n");
    sys_event_signal(session->event);
  }
  httptrans_trace(session, "The HTTP thread is entering the event loop\n");
  // Runs without the lock, which the callbacks take for themselves; holding it here would shut out
  // the application's calls for as long as the tunnel lives.
  sev_run(context);
  httptrans_trace(session, "The HTTP thread has exited the event loop\n");
  {
    lock_hold hold(session);
    httptrans_set_state(session, HTTPTRANS_STATE_TERMINATING);
    // The handles belong to the context, so all of them are cleared under the lock before it is
    // destroyed. A later call from the application then finds a null context and registers
    // nothing.
    session->context = nullptr;
    session->incoming = session->outgoing = session->connect_registration = nullptr;
    session->poll_timer = session->probe_timer = session->check_timer = nullptr;
    sys_event_signal(session->event);
    // Comes after the terminating state is set, so that the woken threads see that the tunnel has
    // ended.
    httptrans_wake_all(session);
  }
  // Done after the lock is released: no pointer to the context is left in the session by then.
  sev_destroy(context);
  httptrans_trace(session, "The HTTP thread terminates\n");
  return 0;
}
