#pragma once
// The handlers of received data elements and the dispatch that calls them, for both directions.
//
// The element thread (session_data_channel.cpp) hands every received element to
// session_dispatch_element under the session data lock, one at a time in arrival order, and releases
// the element afterwards: handlers never keep or release it. An element naming a stream other than 0
// and 1 ends the transfer with 38 (41115) before any handler sees it; "file done", "file send",
// "file skip", "file skip error", "abandon file", "data channel keep alive" and unknown types are
// dropped.
//
// Who supplies what:
// - the manifest exchange (session_manifest.cpp): "transfer manifest response" and "transfer manifest
//   terminator" for both directions (the receiving side's end of the headers goes on to
//   session_on_received_manifest_end);
// - the sending side's streams (session_stream_send.cpp): "abort", "abort acknowledgement" and "file
//   complete"; on a receiving session "abort" and "abort acknowledgement" go on to the receiving
//   side's session_on_abort_receiving and session_on_abort_ack_receiving;
// - the receiving side (session_receive_manifest.cpp, session_receive_stream.cpp): every other
//   handler below. Each must, on a sending session or in a stream state it does not expect, end with
//   session_unexpected_element.

#include <cstdint>

struct tecl_session;
struct data_element;
struct stream_record;

void session_dispatch_element(tecl_session* session, data_element* element);

// Shared helpers for handlers.
// The payload as text: copied into out (size bytes, NUL-terminated, cut to fit).
void element_payload_text(const data_element* element, char* out, int32_t size);
// The file sequence at the start of a text (up to the first blank) as a 32-bit decimal: 1, or 0 when
// there is none or it does not read.
int32_t element_parse_sequence(const char* text, uint32_t* sequence);
// "Communication error: A %s data element for stream %d was received when the stream state was %s\n",
// 41128 (server, type) and completion code 38.
void session_unexpected_element(tecl_session* session, stream_record* stream, const data_element* element);
// "Communication error: A %s data element was received with an invalid file sequence number '%s'\n",
// 41115 (type, server) and completion code 38.
void session_bad_sequence(tecl_session* session, const data_element* element, const char* text);

// Manifest exchange, both directions (session_manifest.cpp).
void session_on_manifest_response(tecl_session* session, stream_record* stream, data_element* element);
void session_on_manifest_terminator(tecl_session* session, stream_record* stream, data_element* element);

// Sending side's streams (session_stream_send.cpp).
void session_on_abort(tecl_session* session, stream_record* stream, data_element* element);
void session_on_abort_ack(tecl_session* session, stream_record* stream, data_element* element);
void session_on_file_complete(tecl_session* session, stream_record* stream, data_element* element);

// Receiving side. session_on_activate_manifest is called on both kinds of session: a sending session
// must answer it with session_unexpected_element.
void session_on_activate_manifest(tecl_session* session, stream_record* stream, data_element* element);
void session_on_manifest_info(tecl_session* session, stream_record* stream, data_element* element);
void session_on_data(tecl_session* session, stream_record* stream, data_element* element);
void session_on_data_terminator(tecl_session* session, stream_record* stream, data_element* element);
void session_on_set_location(tecl_session* session, stream_record* stream, data_element* element);
void session_on_activate_stream(tecl_session* session, stream_record* stream, data_element* element);
void session_on_purge(tecl_session* session, stream_record* stream, data_element* element);
// "abort" and "abort acknowledgement" on a receiving session (after the common checks of the sending
// side's handlers: none; the payload is the element's).
void session_on_abort_receiving(tecl_session* session, stream_record* stream, data_element* element);
void session_on_abort_ack_receiving(tecl_session* session, stream_record* stream, data_element* element);
// "transfer manifest terminator" on a stream in state 2 (the end of the peer's headers): finish the
// header and response streams, send this side's terminator, check the request list, mark the manifest
// exchange done (session_set_manifest_done).
void session_on_received_manifest_end(tecl_session* session, stream_record* stream);
