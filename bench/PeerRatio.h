#pragma once
// Side-by-side timing of one of our paths against its peer in the same process.
//
// compare() runs the two alternately, five rounds each (ours first in even rounds, the peer first in odd
// ones, so neither always runs on a warmer cache), times each round's `repeat` calls, and prints the
// median time per call of each and the median of the five per-round ratios. The ratio is our throughput
// over the peer's (the peer's time over ours): 1.0 is as fast, above 1.0 faster. A round's two runs
// are next to each other in time, so a load change on a shared machine skews a round, not the median.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Keeps the compiler from dropping a result.
template <typename T> inline void keep(const T& value) { asm volatile("" : : "g"(&value) : "memory"); }

inline double seconds(const std::function<void()>& call, int repeat) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeat; ++i) call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct ratio_result {
  double oursSeconds;  // median per call
  double peerSeconds;
  double ratio;        // median of the rounds' peer/ours
};

// `setup`, when given, runs untimed before every timed run of either side (to clear a destination).
inline ratio_result compare(const std::string& name, const std::function<void()>& ours,
                            const std::function<void()>& peer, int repeat, double bytesPerCall = 0,
                            const std::function<void()>& setup = nullptr) {
  constexpr int rounds = 5;
  // One untimed call each: first-use costs (library start, key file, page faults of a first buffer).
  if (setup) setup();
  ours();
  if (setup) setup();
  peer();
  std::vector<double> oursTimes, peerTimes, ratios;
  for (int round = 0; round < rounds; ++round) {
    double o = 0, p = 0;
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (side == 0) == (round % 2 == 0);
      if (setup) setup();
      const double t = seconds(oursNow ? ours : peer, repeat) / repeat;
      (oursNow ? o : p) = t;
    }
    oursTimes.push_back(o);
    peerTimes.push_back(p);
    ratios.push_back(p / o);
  }
  ratio_result result{median(oursTimes), median(peerTimes), median(ratios)};
  auto rate = [&](double s) {
    char text[64];
    if (bytesPerCall > 0)
      std::snprintf(text, sizeof text, "%9.1f MB/s", bytesPerCall / s / 1e6);
    else
      std::snprintf(text, sizeof text, "%9.0f /s  ", 1 / s);
    return std::string(text);
  };
  std::printf("%-44s ours %s  peer %s  ratio %.2f  (rounds:", name.c_str(), rate(result.oursSeconds).c_str(),
              rate(result.peerSeconds).c_str(), result.ratio);
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf(")\n");
  std::fflush(stdout);
  return result;
}

// Runs the OpenSSL command-line peer for AES-256-CTR on 64 KiB blocks (one core, one second) and
// prints its two summary lines, so that a benchmark of the content-encryption chain shows the cipher's
// own speed on this machine in the same run.
inline void print_openssl_aes_ctr_speed() {
  std::printf("\nopenssl speed -evp aes-256-ctr (this machine, one core):\n");
  std::fflush(stdout);
  if (std::FILE* speed = ::popen("openssl speed -seconds 1 -bytes 65536 -evp aes-256-ctr 2>/dev/null | tail -2", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, speed)) std::fputs(line, stdout);
    ::pclose(speed);
  }
}

}  // namespace bench
