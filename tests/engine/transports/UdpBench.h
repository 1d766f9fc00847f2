#pragma once
// A client protocol core and a far side on one simulated link, run in virtual time: each step moves
// the clock to the next due event (a datagram arriving, the core's send or ack time, the far side's
// timer) and runs it.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/transports/udptrans_core.h"
#include "tests/engine/transports/UdpFarSide.h"
#include "tests/engine/transports/UdpSim.h"

namespace udp_test {

class Bench {
 public:
  explicit Bench(FarSideConfig config = {}, uint32_t seed = 1)
      : link(clock, seed), client(clock, link), far(clock, link, std::move(config)) {
    core = udptrans_core_create(&client.env, 4, kClientHost, 40001);
  }
  ~Bench() {
    client.held.clear();  // pointers into the core's buffers
    udptrans_core_free(core);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  int32_t start_connect() {
    const udptrans_address peer = server_address();
    return udptrans_core_start_connect(core, &peer, 33001, "server.test", nullptr, 0);
  }

  // Runs until done() holds or limit_us of virtual time have passed; returns done().
  bool run_until(const std::function<bool()>& done, int64_t limit_us) {
    const int64_t deadline = clock.now + limit_us;
    int64_t same_time = 0;
    int64_t last = clock.now;
    for (;;) {
      client.flush_held();
      drain();
      if (done()) return true;
      int64_t t = std::min({link.next_time(), udptrans_core_next_time(core), far.next_time()});
      if (t > deadline) {
        clock.now = deadline;
        return done();
      }
      if (t > clock.now) clock.now = t;
      same_time = clock.now == last ? same_time + 1 : 0;
      last = clock.now;
      if (same_time > 1000000) {
        ADD_FAILURE() << "no progress at virtual time " << clock.now;
        return false;
      }
      InFlight d;
      while (link.pop_due(&d)) {
        if (d.to_client) {
          udptrans_core_datagram(core, &d.from, d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
        } else {
          far.on_datagram(d.bytes);
        }
      }
      if (udptrans_core_next_time(core) <= clock.now) udptrans_core_timer(core);
      if (far.next_time() <= clock.now) far.timer();
    }
  }
  void run_for(int64_t us) {
    run_until([] { return false; }, us);
  }

  bool handshake(int64_t limit_us = 10000000) {
    if (start_connect() != 0) return false;
    return run_until([&] { return core->state == UDP_SESSION_CONNECTED; }, limit_us);
  }
  // Handshake, then one connection to the far side's cid.
  bool open_connection() {
    if (!handshake()) return false;
    cid = udptrans_core_conn_create(core);
    if (cid < 0 || udptrans_core_conn_connect(core, cid, far.config.cid) != 0) return false;
    return run_until([&] { return core->connections[cid].state == UDP_CONN_CONNECTED; }, 5000000);
  }
  // Queues all of bytes on the connection as room allows, while the bench runs.
  bool send_all(const std::vector<uint8_t>& bytes, int64_t limit_us) {
    size_t at = 0;
    return run_until(
        [&] {
          while (at < bytes.size()) {
            const int32_t n = udptrans_core_conn_send(core, cid, bytes.data() + at,
                                                      static_cast<int32_t>(std::min<size_t>(bytes.size() - at, 65536)));
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
          return at == bytes.size();
        },
        limit_us);
  }

  // Reads what the client's connection has received into `received`.
  void drain() {
    if (!auto_read || cid < 0 || core->connections[cid].state == UDP_CONN_IDLE) return;
    uint8_t buffer[8192];
    for (;;) {
      const int32_t n = udptrans_core_conn_recv(core, cid, buffer, sizeof buffer);
      if (n <= 0) break;
      received.insert(received.end(), buffer, buffer + n);
    }
  }

  VirtualClock clock;
  SimLink link;
  ClientEnv client;
  FarSide far;
  udptrans_core* core = nullptr;
  int32_t cid = -1;
  bool auto_read = true;
  std::vector<uint8_t> received;
};

// Bytes 0, 1, 2, ... of a recognisable stream.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}

}  // namespace udp_test
