// Arbitrary datagrams fed to the UDP transport's protocol core, in virtual time. The first byte picks
// the state the session is in before the datagrams come (connecting; connected over protocol version
// 5 with one open connection; determining the path MTU over version 7). The rest is a script of
// records, each an operation byte, a 16-bit length and that many bytes: a datagram from the peer, a
// datagram from another address, a step of the clock followed by the timer, data sent or read by the
// application, or a close. After every record the core's counters must stay inside their rings, and
// every datagram sent from the core's own buffers must be unchanged until the core may release it.
// Bit 16 of the first byte puts rate control on the core, so the peer's acks (their rates above all)
// drive its arithmetic too.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/transports/udptrans_core.h"
#include "engine/transports/udptrans_rate.h"

namespace {

struct World {
  int64_t now = 1000000;
  // Datagrams sent from the core's own buffers and their bytes when sent: they must be unchanged (and
  // still allocated) until the core is next given a datagram, torn down or freed.
  std::vector<std::pair<const uint8_t*, std::vector<uint8_t>>> held;
};

// Checks the held datagrams before a call that may release their buffers, then forgets them.
void release_held(World* world) {
  for (const auto& h : world->held) {
    if (memcmp(h.first, h.second.data(), h.second.size()) != 0) abort();
  }
  world->held.clear();
}

udptrans_env make_env(World* world) {
  udptrans_env env{};
  env.user = world;
  env.now_us = [](void* u) { return static_cast<World*>(u)->now; };
  env.send = [](void*, const udptrans_address*, const uint8_t*, int32_t n) { return n; };
  env.send_held = [](void* u, const udptrans_address*, const uint8_t* d, int32_t n) {
    static_cast<World*>(u)->held.emplace_back(d, std::vector<uint8_t>(d, d + n));
    return n;
  };
  env.is_local_host = [](void*, const char* name) { return static_cast<int32_t>(strcmp(name, "client.test") == 0); };
  env.random_bits = [](void*, uint32_t* v) {
    *v = 777;
    return 0;
  };
  return env;
}

std::vector<uint8_t> answer(int version, uint16_t flags) {
  std::vector<uint8_t> a(344, 0);
  a[0] = 128;
  a[1] = static_cast<uint8_t>(version);
  a[2] = 0x04;  // payload 1024
  a[6] = 0x03;
  a[7] = 0xE8;  // initial sequence 1000
  a[10] = 0x10;  // window 4096
  a[19] = static_cast<uint8_t>(flags);
  a[20] = 0x80;
  a[21] = 0xE9;  // source port 33001
  a[22] = 0x9C;
  a[23] = 0x41;  // target port 40001
  memcpy(&a[152], "client.test", 11);
  return a;
}

void check(const udptrans_core* core) {
  if (core->held < 0 || core->held > UDPTRANS_RING_SLOTS || core->unacked < 0 || core->unacked >= UDPTRANS_RING_SLOTS ||
      core->send_length < 0 || core->report_count < 0 || core->report_count > UDPTRANS_LOSS_REPORTS ||
      core->recv_window < 1 || core->recv_window > UDPTRANS_WINDOW_MAX) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World world;
  const udptrans_env env = make_env(&world);
  udptrans_core* core = udptrans_core_create(&env, 2, "client.test", 40001);
  if (core == nullptr) return 0;
  static udptrans_rate rate;  // large: kept off the stack
  if (data[0] & 16) {
    udptrans_rate_init(&rate);
    core->rate = udptrans_rate_hooks_for(&rate);
  }
  core->pmtu_discovery = (data[0] & 4) != 0;
  core->redirects_allowed = (data[0] & 8) != 0;
  const udptrans_address peer = udptrans_address_ipv4(0x7F000001, 33001);
  const udptrans_address other = udptrans_address_ipv4(0x7F000002, 33001);
  udptrans_core_start_connect(core, &peer, 33001, "server.test", nullptr, 0);
  udptrans_core_timer(core);
  int32_t cid = -1;
  const int preamble = data[0] % 3;
  if (preamble > 0) {
    const std::vector<uint8_t> a = answer(preamble == 1 ? 5 : 7, preamble == 1 ? 1 : 3);
    release_held(&world);
    udptrans_core_datagram(core, &peer, a.data(), static_cast<int32_t>(a.size()));
    const uint8_t ack2[8] = {131, 0, 0, 0, 0, 0, 0x03, 0xE8};
    release_held(&world);
    udptrans_core_datagram(core, &peer, ack2, 8);
    if (preamble == 1) {
      cid = udptrans_core_conn_create(core);
      if (cid >= 0) udptrans_core_conn_connect(core, cid, 7);
      const uint8_t connect[8] = {0, 0, 0x03, 0xE8, 0, 0, 7, 0};
      release_held(&world);
      udptrans_core_datagram(core, &peer, connect, 8);
      world.now += 10000;
      udptrans_core_timer(core);
    }
  }
  size_t at = 1;
  uint8_t buffer[4096];
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    size_t n = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    if (n > size - at) n = size - at;
    const uint8_t* p = data + at;
    at += n;
    switch (op % 6) {
      case 0:
        release_held(&world);
        udptrans_core_datagram(core, &peer, p, static_cast<int32_t>(n));
        break;
      case 1:
        release_held(&world);
        udptrans_core_datagram(core, &other, p, static_cast<int32_t>(n));
        break;
      case 2: {
        uint32_t step = 0;
        for (size_t i = 0; i < n && i < 4; ++i) step = step << 8 | p[i];
        world.now += step % 10000000;
        udptrans_core_timer(core);
        break;
      }
      case 3:
        if (cid >= 0) udptrans_core_conn_send(core, cid, p, static_cast<int32_t>(n));
        break;
      case 4:
        if (cid >= 0) udptrans_core_conn_recv(core, cid, buffer, static_cast<int32_t>(n < sizeof buffer ? n : sizeof buffer));
        break;
      default:
        if (n > 0 && (p[0] & 1) && cid >= 0) {
          udptrans_core_conn_destroy(core, cid);
        } else {
          udptrans_core_disconnect(core, 1000);
        }
        break;
    }
    check(core);
  }
  release_held(&world);
  udptrans_core_teardown(core);
  udptrans_core_free(core);
  return 0;
}
