#pragma once
// The network statistics block that every progress notification carries: the loss rates and the 11
// transport counters of the control and the data channel, then the file counts. The member names are
// the keys under which the local link's progress events carry them.

#include <cstdint>

struct transfer_progress_stats {
  uint64_t ctrlplane_loss_per10K;  // resent x 10000 / (sent + resent)
  uint64_t ctrlplane_packets_sent;
  uint64_t ctrlplane_packets_resent;
  uint64_t ctrlplane_packets_acked;
  uint64_t ctrlplane_packets_read;
  uint64_t ctrlplane_packets_rejected_dup;
  uint64_t ctrlplane_packets_rejected_left;
  uint64_t ctrlplane_packets_rejected_right;
  uint64_t ctrlplane_bytes_sent;
  uint64_t ctrlplane_bytes_resent;
  uint64_t ctrlplane_bytes_acked;
  uint64_t ctrlplane_bytes_read;
  uint64_t dataplane_loss_per10K;  // upload: as the control plane; download: rejected x 10000 / (read + rejected)
  uint64_t dataplane_packets_sent;
  uint64_t dataplane_packets_resent;
  uint64_t dataplane_packets_acked;
  uint64_t dataplane_packets_read;
  uint64_t dataplane_packets_rejected_dup;
  uint64_t dataplane_packets_rejected_left;
  uint64_t dataplane_packets_rejected_right;
  uint64_t dataplane_bytes_sent;
  uint64_t dataplane_bytes_resent;
  uint64_t dataplane_bytes_acked;
  uint64_t dataplane_bytes_read;
  uint64_t files_transferred;
  uint64_t files_skipped;
  uint64_t files_failed;
};
static_assert(sizeof(transfer_progress_stats) == 27 * sizeof(uint64_t), "27 counters");
