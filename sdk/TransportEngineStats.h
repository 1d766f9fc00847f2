#pragma once
// The progress estimator of one transfer: turns the engine's statistics snapshots into progress
// notifications (bytes done, total, percentage, seconds remaining, rate, network statistics).
//
// It keeps the last 30 snapshots in a ring for a smoothed rate over the recent past (up to three
// segments of about ten samples, newest weighted most) and an average rate over the whole session.
// The percentage is clamped to 100 and the remaining time is 0 once the bytes done reach the total
// (skipped plus acknowledged bytes can exceed it). Rates are bytes per second inside, bits per second
// in the notification.
//
// No lock: one thread at a time uses it (reset on the run thread before a session runs, makeProgress
// on the engine's notification thread while it runs, makeFinalProgress after it ended). Recording a
// snapshot allocates nothing; the only allocation is the progress object. The clock (wall time,
// microseconds since 1970, like the snapshots' times) is injected for tests.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/api/tecl_session_stats.h"
#include "sdk/TransferNotification.h"
#include "sdk/TransferProgressStats.h"

class TransportEngineStats {
 public:
  using Clock = int64_t (*)();
  static constexpr int kSamples = 30;

  // clock: null means the engine's wall clock (time_now_us).
  explicit TransportEngineStats(Clock clock = nullptr);
  virtual ~TransportEngineStats() = default;

  // Forgets every sample and time; the run calls it at the start of every attempt.
  void reset();
  // Records one snapshot and recomputes the elapsed time and the average rate.
  void update(const tecl_session_stats& snapshot, bool download);
  // Progress for one statistics notification. direction: 1 download, 0 upload.
  std::shared_ptr<Plx::TransferProgress> makeProgress(const std::string& transferId, int direction,
                                                      const tecl_session_stats& snapshot);
  // Progress from the final statistics of a completed transfer; null when the snapshot lacks its
  // start or end time. Does not use or change the samples.
  std::shared_ptr<Plx::TransferProgress> makeFinalProgress(const std::string& transferId, int direction,
                                                           const tecl_session_stats& snapshot) const;

  // The network statistics block of a snapshot (the data-channel loss by direction).
  static transfer_progress_stats networkStats(const tecl_session_stats& snapshot, bool download);

  uint64_t averageRate() const { return averageRate_; }
  uint64_t smoothedRate() const { return smoothedRate_; }
  int64_t elapsed() const { return elapsed_; }
  int sampleCount() const { return count_; }

 private:
  struct Sample {
    int next;
    int prev;
    int64_t timestamp;
    tecl_session_stats stats;
  };

  int64_t now() const;
  uint64_t segmentRates(uint64_t* rates) const;

  Clock clock_;
  Sample ring_[kSamples];
  bool startTaken_ = false;
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t elapsed_ = 0;
  uint64_t averageRate_ = 0;
  uint64_t smoothedRate_ = 0;
  int newest_ = -1;  // -1: none yet
  int oldest_ = -1;
  int count_ = 0;
};
