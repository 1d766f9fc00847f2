#pragma once
// File completion: where every item of a transfer ends, its counters, the restart list, and the
// peer's two progress lines on the control channel.
//
// session_file_completion takes an item that no list holds any more. Without its final flag (content
// sent, the peer's "file complete" awaited) it goes on the completion list. With it, its outcome goes
// into the statistics by state (10 transferred; 11, 16 skipped, or transferred when an earlier attempt
// moved it; 12 left out; 13, 14 failed: missing, permission error or failed by what the file's status
// says now; 15 nothing) and it goes on the restart list (states 10, 11, 12, 16 as a slim copy, the item
// freed). Then the completion check runs (a sending session only once no item awaits "file
// complete"). The receiving side calls it with items it has finished (final flag set) or failed.
//
// Locks: callers hold the data lock or none; the lists and stats locks are taken here (lists before
// stats). The control-line handlers run on the control channel's event thread with the control lock.

#include <cstdint>

struct tecl_session;
struct manifest_item;

void session_file_completion(tecl_session* session, manifest_item* item);

// Sending side, an item whose content did not get through (an "abort", a read or open error): its
// retry count grows; past `retries` it fails for good (30034, state 13, file completion), otherwise its
// counters are taken back, it goes on the send list and the send stream is started or woken.
void session_retry_sent_item(tecl_session* session, manifest_item* item);

// "slave_done: <text>": acted on only by a receiving session that is active (state 2 or 3): a text
// that is not a 32-bit decimal counts a post-processing error; the session goes to "waiting active
// state completion", the completion check runs, and a peer that finished with nothing counted ends the
// transfer with 58 (41029). Elsewhere it is logged and ignored: a sending session completes by its
// own accounting. Control lock may be held.
void session_on_slave_done(tecl_session* session, const char* text);

// "stats_update: <text>": on a sending session the values after "tgtflbytes=" and "tgtrecvflbytes="
// (up to a blank) become bytes acknowledged and bytes received by the peer; a missing, empty,
// non-numeric or over-long (beyond 31 characters) value leaves its field unchanged. Then a statistics
// snapshot is posted. A receiving session only logs the line.
void session_on_stats_update(tecl_session* session, const char* text);

// The value of key (e.g. "tgtflbytes=") in text, read into *value: 1, or 0 when absent, empty, longer
// than 31 characters or not an unsigned 64-bit decimal (value unchanged).
int32_t session_stats_value(const char* text, const char* key, uint64_t* value);
