#pragma once
// The two streams of a session and what both directions share about them: the stream record, the
// clean-up that ends every file on a stream, and starting or waking a stream's work thread.
//
// Every element names stream 0 or 1. On an upload stream 0 carries the manifest (its work thread is
// the manifest thread, session_manifest_send.cpp) and stream 1 the file contents (its work thread is
// the send stream's, session_stream_send.cpp); on a download the peer picks the stream of each.
//
// Locks: every field is guarded by the session data lock. The work threads hold it while they work and
// release it only while they wait for the stream's event; element handlers run under it on the element
// thread. stream_cleanup takes the lists and stats locks inside it.

#include <cstdint>

struct tecl_session;
struct manifest_codec;
struct manifest_item;

// Stream states.
enum : int32_t {
  STREAM_UNINITIALIZED = 0,
  STREAM_IDLE = 1,
  STREAM_RECEIVING_MANIFEST = 2,
  STREAM_RECEIVING_RESPONSES = 3,
  STREAM_RECEIVING_FILE = 4,
  STREAM_SENDING_FILE = 5,
  STREAM_CLOSING_FILE = 6,
  STREAM_WAITING_ABORT_ACK = 7,
  STREAM_THREAD_COMPLETE = 8,
};

constexpr int32_t STREAM_WORK_FILE_SIZE = 1024;

struct stream_record {
  int32_t id;                      // 0 or 1, the stream byte of its elements
  tecl_session* session;
  int32_t state;                   // STREAM_
  int32_t work_thread_running;     // 1 while the work thread is in its loop
  manifest_codec* codec;           // while the stream carries the manifest
  int32_t work_thread;             // engine thread, SYS_NONE when none
  int32_t event;                   // work to do, or an output buffer became free
  manifest_item* current_item;     // the file on the stream, or null (owned while current)
  int64_t byte_count;              // content bytes of the current item moved in this attempt
  char* work_file_name;            // receiving side: STREAM_WORK_FILE_SIZE bytes, made when a file opens
  int32_t file_handle;             // tecl_file_ops descriptor, -1 none
  int64_t generated_remaining;     // null-transfer bytes still to produce (sending side)
  uint8_t checkpoint_written;      // receiving side: the current item's checkpoint file exists
};

// Ends the stream's current item (error 1: failed or aborted; 0: completed) and returns the stream to
// "idle" with its codec, work-file name and counters cleared. Both directions:
// - sending, error: the item's retry count grows; past `retries` it fails for good (30034, state 13,
//   file completion), otherwise it goes back on the send list and the send stream is started or woken;
// - receiving, error, item in state 2 or 7: the same retry rule, the item going back on the verify list;
// - receiving, error, other states: checkpoint and work file are deleted when a checkpoint was written,
//   state 11 (from 1) or 13, file completion;
// - completed: the checkpoint file is deleted when one was written, then file completion (an item
//   without its final flag waits on the completion list).
// The receiving side supplies stream->work_file_name and stream->checkpoint_written for its files.
// Data lock held.
void stream_cleanup(stream_record* stream, int32_t error);

// Starts stream 1's work thread when it has none, else signals its event; a thread that cannot start
// ends the transfer with 12. Only while the session is "active". Data lock held.
void session_wake_send_stream(tecl_session* session);

// Sets the state and logs "The stream %d state is now: %s %s\n" (text may be null).
void stream_set_state(stream_record* stream, int32_t state, const char* text);
const char* stream_state_name(int32_t state);

// The body of the send stream's work thread (session_stream_send.cpp).
int32_t stream_work_thread(void* stream);
