// Goodput of the engine's UDP transport: one side runs the transport's far side as a receiver (the
// server's part of the protocol, reporting its receive rate in its acks), the other an engine UDP
// session that sends a deterministic stream of BYTES. Both print the SHA-256 of the stream and their
// CPU seconds (the process's, less what the benchmark itself spends making and hashing the stream, so
// the figure is the transport's); the client prints the time until every byte was acknowledged.
//
//   udp_goodput server BIND_IP PORT BYTES PAYLOAD [NAK_REPEAT_US [sized]]   exits once BYTES arrived (600 s
//                                                   at most); a gap is naked again after NAK_REPEAT_US (one
//                                                   round trip); "sized": the receiver of the transport's
//                                                   own rules (its window from round trip and receive rate)
//   udp_goodput client HOST PORT BYTES [RATE]       RATE bytes/s sets udp.floor and udp.ceiling
//
// run.sh drives both through the impairment rig beside iperf3.
#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/udptrans_session.h"
#include "tests/engine/transports/UdpRealFarSide.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's CPU seconds in the kernel.
double system_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the calling thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system CPU seconds of each thread of this process, from /proc (tid order: the main thread,
// then the session's UDP thread and its timer thread, in the order the session starts them).
struct ThreadCpu {
  long tid;
  double user;
  double system;
};
std::vector<ThreadCpu> thread_cpu() {
  std::vector<ThreadCpu> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[1024] = {};
    const size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = strrchr(line, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) continue;
    out.push_back(ThreadCpu{atol(e->d_name), static_cast<double>(utime) / tick, static_cast<double>(stime) / tick});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const ThreadCpu& a, const ThreadCpu& b) { return a.tid < b.tid; });
  return out;
}

std::string hex(const unsigned char* d, unsigned n) {
  std::string s;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

void fill(uint8_t* p, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(((offset + i) * 2654435761u) >> 11);
}

// The steady-state receive rate of new stream bytes, counted as iperf3 counts TCP's on the rig: the
// first 2 s after the first byte are left out (start-up), and so is the last second (the repair of
// the last losses, which a transfer of fixed length has and a timed TCP run does not). Bytes count
// when they first arrive, not when the hole before them is filled, so a repaired gap does not read as
// a burst. 0 when the transfer was too short.
double steady_mbit(const std::vector<std::pair<double, uint64_t>>& samples) {
  if (samples.size() < 2) return 0;
  const double from = samples.front().first + 2.0;
  const double to = samples.back().first - 1.0;
  if (to - from < 1.0) return 0;
  const std::pair<double, uint64_t>* a = nullptr;
  const std::pair<double, uint64_t>* b = nullptr;
  for (const auto& x : samples) {
    if (a == nullptr && x.first >= from) a = &x;
    if (x.first <= to) b = &x;
  }
  if (a == nullptr || b == nullptr || b->first <= a->first) return 0;
  return static_cast<double>(b->second - a->second) * 8 / (b->first - a->first) / 1e6;
}

int server(const char* bind_ip, int port, uint64_t bytes, int payload, int64_t nak_repeat_us, bool sized) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::atomic<uint64_t> got{0};
  double own = 0;  // hashing, on the far side's thread
  // Stream bytes that arrived for the first time (in any order), sampled every 5 ms, for the
  // steady-state rate.
  std::vector<std::pair<double, uint64_t>> samples;
  samples.reserve(1 << 17);
  const auto epoch = std::chrono::steady_clock::now();
  in_addr a{};
  inet_pton(AF_INET, bind_ip, &a);
  udp_test::RealFarSide far(ntohl(a.s_addr), static_cast<uint16_t>(port), static_cast<uint16_t>(payload),
                            [&](const uint8_t* d, size_t n) {
                              const double before = thread_cpu_seconds();
                              EVP_DigestUpdate(md, d, n);
                              own += thread_cpu_seconds() - before;
                              got += n;
                            },
                            nak_repeat_us, sized);
  printf("READY %d\n", far.port());
  fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (got.load() < bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t arrived = far.new_data_bytes();
    if (arrived > 0 && (samples.empty() || arrived != samples.back().second)) {
      samples.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count(), arrived);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last acks
  unsigned char digest[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, digest, &n);
  printf("SERVER bytes=%llu sha256=%s cpu=%.2f own=%.2f steady_mbit=%.2f\n", static_cast<unsigned long long>(got.load()),
         hex(digest, n).c_str(), cpu_seconds() - own, own, steady_mbit(samples));
  EVP_MD_CTX_free(md);
  return got.load() == bytes ? 0 : 1;
}

int trace_to_stderr(void*, const char* format, ...) {
  va_list a;
  va_start(a, format);
  vfprintf(stderr, format, a);
  va_end(a);
  return 0;
}

int client(const char* host, int port, uint64_t bytes, int64_t rate) {
  sys_thread_register();
  net_host_list_init();
  uint16_t local = 0;
  const int fd = udp_test::bound_socket(&local, INADDR_ANY);
  // UDP_GOODPUT_TRACE=mask writes the session's trace to stderr at the end.
  const char* trace = getenv("UDP_GOODPUT_TRACE");
  udptrans_session* s = udptrans_session_create(fd, 1, trace != nullptr ? trace_to_stderr : nullptr, nullptr, 1);
  if (s == nullptr) return 2;
  if (trace != nullptr) {
    int64_t mask = strtoll(trace, nullptr, 0);
    udptrans_cntrl(s, UDPTRANS_CNTRL_SET_TRACE_MASK, &mask);
  }
  if (rate > 0) {
    int64_t v = rate;
    udptrans_cntrl(s, UDPTRANS_CNTRL_SET_FLOOR, &v);
    v = rate;
    udptrans_cntrl(s, UDPTRANS_CNTRL_SET_CEILING, &v);
  }
  if (udptrans_session_connect(s, port, host, nullptr, 20000) != 0) {
    fprintf(stderr, "connect failed\n");
    return 3;
  }
  const int32_t cid = udptrans_create(s);
  if (cid < 0 || udptrans_connect(s, cid, 7) != 0) return 4;
  udptrans_set_connection_mode(s, cid, 1);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<uint8_t> chunk(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  // Where the whole transfer's time goes: the session's counters sampled every 5 ms, for the bytes
  // acknowledged early in the transfer (the start) and the times the last new datagram went out and
  // the last was acknowledged (the end).
  std::atomic<bool> sampling{true};
  std::vector<std::array<double, 3>> curve;
  curve.reserve(1 << 15);
  std::thread sampler([&] {
    while (sampling.load()) {
      udptrans_session_stats x{};
      udptrans_get_session_stats(s, &x);
      curve.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                       static_cast<double>(x.bytes_sent), static_cast<double>(x.bytes_acknowledged)});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  uint64_t sent = 0;
  const char* limit_text = getenv("UDP_GOODPUT_LIMIT");
  const double limit = limit_text != nullptr ? atof(limit_text) : 60.0;
  bool partial = false;
  double own = 0;  // making and hashing the stream
  while (sent < bytes) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) {
      partial = true;
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
    double before = thread_cpu_seconds();
    fill(chunk.data(), n, sent);
    own += thread_cpu_seconds() - before;
    size_t done = 0;
    // Non-blocking, so that the time limit holds however slow the path is.
    while (done < n) {
      const int32_t w = udptrans_send(s, cid, chunk.data() + done, static_cast<int32_t>(n - done));
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (err_number(err_get_last(ERR_KIND_SOCKET)) != 10035) return 5;
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) break;
      uint32_t set[8] = {1u << cid};
      int32_t interrupt = 0;
      udptrans_select(s, nullptr, set, 100, &interrupt);
    }
    before = thread_cpu_seconds();
    EVP_DigestUpdate(md, chunk.data(), done);
    own += thread_cpu_seconds() - before;
    sent += done;
  }
  // Delivered once every byte was acknowledged.
  udptrans_session_stats st{};
  for (;;) {
    udptrans_get_session_stats(s, &st);
    if (partial) break;
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) {
      partial = true;
      break;
    }
    if (st.bytes_acknowledged >= st.bytes_sent && st.bytes_sent >= bytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sampling = false;
  sampler.join();
  {
    // TIMES: acknowledged MB at 0.25 s steps over the first 3 s, when every new datagram had gone out,
    // and the whole time.
    const double wire = curve.empty() ? 0 : curve.back()[1];
    std::string early;
    double all_sent = -1;
    size_t next = 1;
    for (const auto& x : curve) {
      while (next <= 12 && x[0] >= 0.25 * static_cast<double>(next)) {
        char part[32];
        snprintf(part, sizeof part, " %.1f", x[2] / 1e6);
        early += part;
        ++next;
      }
      if (all_sent < 0 && x[1] >= wire) all_sent = x[0];
    }
    printf("TIMES acked_mb_per_250ms%s all_sent=%.3f done=%.3f\n", early.c_str(), all_sent, seconds);
  }
  // Where the sender's CPU went: each thread's user and system seconds (the main thread's include the
  // benchmark's own making and hashing of the stream, "own"), and the socket calls per datagram.
  udptrans_socket_calls calls{};
  udptrans_get_socket_calls(s, &calls);
  std::string split;
  static const char* const names[] = {"main", "udp", "timer"};
  size_t index = 0;
  for (const ThreadCpu& t : thread_cpu()) {
    char part[96];
    snprintf(part, sizeof part, " %s=%.2fu/%.2fs", index < 3 ? names[index] : "other", t.user, t.system);
    split += part;
    ++index;
  }
  const double datagrams = calls.sent > 0 ? static_cast<double>(calls.sent) : 1.0;
  printf("SPLIT%s sends_per_datagram=%.4f datagrams_per_send=%.1f reads=%llu read=%llu waits_per_second=%.0f "
         "calls_per_datagram=%.4f\n",
         split.c_str(), static_cast<double>(calls.sends) / datagrams, datagrams / std::max<double>(1.0, calls.sends),
         static_cast<unsigned long long>(calls.reads), static_cast<unsigned long long>(calls.read),
         static_cast<double>(calls.waits) / seconds,
         static_cast<double>(calls.sends + calls.reads + calls.waits) / datagrams);
  unsigned char digest[32];
  unsigned dn = 0;
  EVP_DigestFinal_ex(md, digest, &dn);
  // Goodput counts file bytes acknowledged (each datagram carries 8 header bytes besides the file's).
  const uint64_t delivered = partial ? st.bytes_acknowledged / 1472 * 1464 : bytes;
  // sent: every datagram of the session, new and resent, against the file's datagrams.
  printf("CLIENT%s bytes=%llu seconds=%.3f mbit=%.2f sha256=%s cpu=%.3f sys=%.3f own=%.2f resent=%llu sent=%llu\n",
         partial ? "_PARTIAL" : "", static_cast<unsigned long long>(delivered), seconds,
         static_cast<double>(delivered) * 8 / seconds / 1e6, hex(digest, dn).c_str(), cpu_seconds() - own,
         system_seconds(), own, static_cast<unsigned long long>(st.datagrams_retransmitted),
         static_cast<unsigned long long>(st.datagrams_sent + st.datagrams_retransmitted));
  EVP_MD_CTX_free(md);
  if (partial) {
    int64_t discard = 1;
    udptrans_cntrl(s, UDPTRANS_CNTRL_SET_DISCARD_ON_CLOSE, &discard);
  }
  udptrans_session_disconnect(s, 2000);
  udptrans_term(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && strcmp(argv[1], "server") == 0)
    return server(argv[2], atoi(argv[3]), strtoull(argv[4], nullptr, 10), atoi(argv[5]),
                  argc >= 7 ? atoll(argv[6]) : 30000, argc >= 8 && strcmp(argv[7], "sized") == 0);
  if (argc >= 5 && strcmp(argv[1], "client") == 0)
    return client(argv[2], atoi(argv[3]), strtoull(argv[4], nullptr, 10), argc >= 6 ? atoll(argv[5]) : 0);
  fprintf(stderr, "usage: udp_goodput server BIND_IP PORT BYTES PAYLOAD | client HOST PORT BYTES [RATE]\n");
  return 64;
}
