// The progress that a transfer reports from the statistics snapshots of its session, in which the
// server's figures stand: the bytes it acknowledges ("stats_update" lines, read into signed fields),
// the sizes its manifest gives (total and skipped bytes) and its data channel's counters. The input
// is a run of snapshots for one download or upload, on an injected clock.
//
// Properties, for every snapshot:
// - the bytes done are the bytes moved (download) or acknowledged (upload, the received count when the
//   server gives one) plus the skipped bytes, negative figures counting as none; the total is the
//   total bytes;
// - the percentage is that share of the total, rounded down and at most 100 (0 without a total), and
//   the time remaining is 0 once the total is reached;
// - a loss rate is at most 10000 per 10,000, whatever the counters;
// - the final progress exists exactly when the snapshot has its start and end times, and reports the
//   same shares;
// - the estimator is a function of its snapshots: a fresh one fed the same run reports the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "sdk/TransportEngineStats.h"

namespace {

int64_t g_now = 0;
int64_t clock() { return g_now; }

uint64_t u64(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

uint64_t expectedPercent(uint64_t done, uint64_t total) {
  if (done == 0 || total == 0) return 0;
  const unsigned __int128 share = static_cast<unsigned __int128>(done) * 100 / total;
  return share > 100 ? 100 : static_cast<uint64_t>(share);
}

void fillChannel(FuzzedDataProvider& input, tecl_transport_stats& channel) {
  channel.packets_sent = input.ConsumeIntegral<uint64_t>();
  channel.packets_resent = input.ConsumeIntegral<uint64_t>();
  channel.packets_acked = input.ConsumeIntegral<uint64_t>();
  channel.packets_read = input.ConsumeIntegral<uint64_t>();
  channel.packets_rejected_dup = input.ConsumeIntegral<uint64_t>();
  channel.packets_rejected_left = input.ConsumeIntegral<uint64_t>();
  channel.packets_rejected_right = input.ConsumeIntegral<uint64_t>();
}

struct Step {
  tecl_session_stats snapshot;
  int64_t now;
};

// A run of snapshots: times from a start that move forward (the engine's clock), every figure that the
// server or its manifest decides free.
std::vector<Step> run(FuzzedDataProvider& input) {
  std::vector<Step> steps;
  int64_t time = input.ConsumeIntegralInRange<int64_t>(0, int64_t(1) << 52);
  const int64_t start = input.ConsumeBool() ? time : 0;
  while (steps.size() < 64 && input.remaining_bytes() > 0) {
    Step step{};
    tecl_session_stats& s = step.snapshot;
    time += input.ConsumeIntegralInRange<int64_t>(0, 1000000000);
    s.start_time = start;
    s.snapshot_time = time;
    s.end_time = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? time : 0;
    s.session_transferred = input.ConsumeIntegral<int64_t>();
    s.total_transferred = input.ConsumeIntegral<int64_t>();
    s.tb = input.ConsumeIntegral<int64_t>();
    s.skipped = input.ConsumeIntegral<int64_t>();
    s.acked = input.ConsumeIntegral<int64_t>();
    s.acked_recv = input.ConsumeBool() ? input.ConsumeIntegral<int64_t>() : 0;
    fillChannel(input, s.control_channel);
    fillChannel(input, s.data_channel);
    step.now = time + input.ConsumeIntegralInRange<int64_t>(0, 1000);
    steps.push_back(step);
  }
  return steps;
}

struct Reported {
  uint64_t done, total, percent, eta, rate, lossControl, lossData;
  bool operator==(const Reported& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

std::vector<Reported> report(const std::vector<Step>& steps, int direction) {
  TransportEngineStats stats(&clock);
  std::vector<Reported> out;
  for (const Step& step : steps) {
    g_now = step.now;
    const tecl_session_stats& s = step.snapshot;
    const auto progress = stats.makeProgress("t", direction, s);
    FUZZ_CHECK(progress != nullptr);
    const uint64_t skipped = u64(s.skipped);
    const uint64_t done = direction != 0 ? u64(s.session_transferred) + skipped
                                         : (s.acked_recv != 0 ? u64(s.acked_recv) : u64(s.acked)) + skipped;
    const uint64_t total = u64(s.tb);
    FUZZ_CHECK(progress->getBytesTransferred() == done && progress->getTotalBytes() == total);
    FUZZ_CHECK(progress->getPercentComplete() == expectedPercent(done, total));
    if (done >= total) FUZZ_CHECK(progress->getEta() == 0);
    const transfer_progress_stats& block = progress->networkStats();
    FUZZ_CHECK(block.ctrlplane_loss_per10K <= 10000 && block.dataplane_loss_per10K <= 10000);

    const auto final = stats.makeFinalProgress("t", direction, s);
    FUZZ_CHECK((final != nullptr) == (s.start_time != 0 && s.end_time != 0));
    if (final != nullptr) {
      const uint64_t finalDone = u64(s.skipped) + u64(s.total_transferred);
      FUZZ_CHECK(final->getBytesTransferred() == finalDone);
      FUZZ_CHECK(final->getPercentComplete() == expectedPercent(finalDone, total) && final->getEta() == 0);
    }
    out.push_back(Reported{progress->getBytesTransferred(), progress->getTotalBytes(), progress->getPercentComplete(),
                           progress->getEta(), progress->getFormattedRate(), block.ctrlplane_loss_per10K,
                           block.dataplane_loss_per10K});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int direction = input.ConsumeBool() ? 1 : 0;
  const std::vector<Step> steps = run(input);
  const std::vector<Reported> first = report(steps, direction);
  FUZZ_CHECK(report(steps, direction) == first);
  return 0;
}
