#pragma once
// The manifest exchange: what both directions share (the codec of the manifest stream, its element
// provider, file responses, the terminators, names), and the sending side's handling of responses.
//
// Order on the manifest stream (S the side with the files, T the other):
//   S "activate manifest" (empty) -> S "transfer manifest information" (deflated headers, as many as
//   needed) -> T "transfer manifest response" (deflated responses, from the first flush point on,
//   interleaved) -> S "transfer manifest terminator" after its last header -> T "transfer manifest
//   terminator" after its last response.
// On an upload this side is S and stream 0 carries the manifest; on a download it is T on the stream
// the peer chose: the receiving side's "activate manifest" handler records it in
// session->manifest_stream and creates the codec there (session_manifest_codec_create), which
// session_send_file_response and the terminator handler then use. Items pass between the manifest thread and the element
// thread only through the session lists, under the lists lock; the header direction of the codec is
// used by one thread (S: the manifest thread; T: the element thread), the response direction by the
// other side's one.
//
// Locks: session_manifest_buffer takes the data lock itself (recursively when the caller holds it) and
// releases it while it waits for a free output buffer; the manifest codec is created with options 3, so
// its requests are forced and never wait. Handlers run under the data lock on the element thread.

#include <cstdint>

#include "engine/session/manifest_codec.h"
#include "engine/session/target_names.h"

struct tecl_session;
struct stream_record;
struct data_element;

// The codec of a manifest stream (options 3, no owner texts, the session's flush limit, reports naming
// the server), stored in stream->codec; null when it cannot be made (reported by the codec).
manifest_codec* session_manifest_codec_create(stream_record* stream);

// The codec's element provider; context is the stream_record. Kinds 1 and 2 queue the given element
// (if any) on the stream and return a fresh output buffer (forced for kind 2), waiting for one while
// the pool is at its maximum, null once the session terminates; kind 3 queues a last element with
// payload (an empty one goes back to the pool) and returns null; any other kind ends the transfer
// with 22.
data_element* session_manifest_buffer(void* stream, data_element* element, int32_t kind);

// Deflates the item's file response on the manifest stream's codec (failure ends the transfer with 12
// for -4, else 62), counts its checkpoint offset as skipped bytes, and on a receiving session looks the
// item up on the restart list (a file finished in an earlier attempt counts as such). 1 when the
// response was deflated. Data lock held; the lists and stats locks are taken here.
int32_t session_send_file_response(tecl_session* session, manifest_item* item);

// The session's naming record: the directory mode, prefix and destination of the session and the
// `target_file_name`, `subfolder` and `file_collision_handling` properties as set now.
void session_fill_naming(tecl_session* session, session_naming* naming);

// Receiving side: the full name of a received item, the destination folder, '\' and the mapped name,
// normalised, into out (1024 bytes). A name that does not fit is refused: 41124 (file) and 0; it is
// never cut into another path. 1 when out holds the name.
int32_t session_received_full_name(tecl_session* session, const char* mapped, char* out);

// Sending side: one received file response (the codec's consumer; context is the session). Returns 1
// while the session is not terminating.
int32_t session_on_manifest_response_item(void* session, const file_response* response);
