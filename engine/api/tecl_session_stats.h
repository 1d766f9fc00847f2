#pragma once
// The statistics record of an engine session: what the current connection attempt has moved, the
// file and directory counters, the peer's own figures, the times, and the transport counters of both
// channels.
//
// The session keeps one live block under its stats lock, zeroed at the start of every connection
// attempt; callers only ever see copies (tecl_session_get_stats, and the record that travels with
// every statistics notification). A copy never changes after it was handed out. Times are
// microseconds since 1970; a time of 0 is "not yet".

#include <cstdint>

// The counters of one channel's transport, in transport order.
struct tecl_transport_stats {
  uint64_t packets_sent;
  uint64_t packets_resent;
  uint64_t packets_acked;
  uint64_t packets_read;
  uint64_t packets_rejected_dup;
  uint64_t packets_rejected_left;   // left of the receive window
  uint64_t packets_rejected_right;  // right of the receive window
  uint64_t bytes_sent;
  uint64_t bytes_resent;
  uint64_t bytes_acked;
  uint64_t bytes_read;
};

enum : int32_t { TECL_STATS_PROTOCOL_SIZE = 8 };

struct tecl_session_stats {
  char protocol[TECL_STATS_PROTOCOL_SIZE];  // "TCP", "UDP", "HTTP" or "unknown"
  int64_t session_transferred;      // file bytes read and sent, or received and written, this attempt
  int64_t total_transferred;        // sizes of the files transferred completely (set when finalised)
  int32_t files_to_transfer;
  int32_t files_transferred;
  int32_t files_skipped;            // already present or not needing transfer
  int32_t files_skipped_error;
  int64_t tb;                       // total bytes: sizes of all files to transfer
  int64_t skipped;                  // sizes of the skipped files
  int64_t skipped_error_bytes;
  int32_t dirs_to_transfer;
  int32_t dirs_transferred;
  int32_t dirs_skipped;
  int32_t dirs_skipped_error;
  int32_t permission_errors;
  int32_t post_processing_errors;
  int32_t dirs_failed;
  int32_t files_failed;
  int32_t files_missing;
  int64_t start_time;               // the manifest exchange began
  int64_t end_time;                 // the transfer completed; 0 while it runs
  int64_t snapshot_time;            // this copy was taken
  int64_t acked;                    // the peer's last reported file bytes
  int64_t acked_recv;               // the peer's last reported received file bytes
  int64_t bytes_sent;               // copy of session_transferred, sending sessions
  int64_t bytes_received;           // copy of session_transferred, receiving sessions
  int64_t caller_field;             // left 0 by the engine; the SDK keeps its disk read time here
  tecl_transport_stats data_channel;
  tecl_transport_stats control_channel;
};
