#pragma once
// Virtual-time test bench for the UDP protocol core: a clock, a link with delay, loss and reordering,
// the core's environment backed by them, and an event loop that advances time to the next due event.
// Nothing here touches a socket; a 33-second handshake runs in a millisecond.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/transports/udptrans_core.h"

namespace udp_test {

struct VirtualClock {
  int64_t now = 1000000;
};

// One datagram in flight.
struct InFlight {
  int64_t at;
  uint64_t order;
  bool to_client;
  udptrans_address from;
  std::vector<uint8_t> bytes;
};

// A two-way link: each datagram arrives after the delay, plus a random extra delay when reordering is
// on, unless the loss draw or the drop rule throws it away. Towards the server it can have a
// bottleneck after the loss draw, as a shaped path has: datagrams leave it one after the other at its
// rate, and one that would wait in its queue longer than queue_us is dropped (tail drop).
class SimLink {
 public:
  explicit SimLink(VirtualClock& clock, uint32_t seed = 1) : clock_(clock), random_(seed) {}

  int64_t delay_us = 5000;
  double loss_to_server = 0;
  double loss_to_client = 0;
  int64_t reorder_us = 0;  // extra random delay up to this
  // Returns true to drop a datagram (to_client tells the direction).
  std::function<bool(bool to_client, const std::vector<uint8_t>&)> drop;
  int64_t bottleneck_bytes_per_second = 0;  // towards the server; 0: none
  int64_t queue_us = 0;                     // the bottleneck's queue, in time at its rate
  uint64_t lost_to_server = 0;              // thrown away by the loss draw towards the server
  uint64_t queue_drops = 0;                 // dropped at the bottleneck

  void send(bool to_client, const udptrans_address& from, const uint8_t* data, int32_t length) {
    std::vector<uint8_t> bytes(data, data + length);
    if (drop && drop(to_client, bytes)) return;
    const double loss = to_client ? loss_to_client : loss_to_server;
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss) {
      lost_to_server += !to_client;
      return;
    }
    int64_t at = clock_.now + delay_us;
    if (!to_client && bottleneck_bytes_per_second > 0) {
      const int64_t now_ns = clock_.now * 1000;
      const int64_t start_ns = std::max(busy_until_ns_, now_ns);
      if (start_ns - now_ns > queue_us * 1000) {
        ++queue_drops;
        return;
      }
      busy_until_ns_ = start_ns + static_cast<int64_t>(length) * 1000000000 / bottleneck_bytes_per_second;
      at = (busy_until_ns_ + 999) / 1000 + delay_us;
    }
    if (reorder_us > 0) at += std::uniform_int_distribution<int64_t>(0, reorder_us)(random_);
    queue_.emplace(std::make_pair(at, order_), InFlight{at, order_, to_client, from, std::move(bytes)});
    ++order_;
  }
  int64_t next_time() const { return queue_.empty() ? INT64_MAX : queue_.begin()->first.first; }
  // Removes and returns the next datagram due at or before now.
  bool pop_due(InFlight* out) {
    if (queue_.empty() || queue_.begin()->first.first > clock_.now) return false;
    *out = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    return true;
  }

 private:
  VirtualClock& clock_;
  std::mt19937 random_;
  uint64_t order_ = 0;
  int64_t busy_until_ns_ = 0;
  std::map<std::pair<int64_t, uint64_t>, InFlight> queue_;
};

inline udptrans_address client_address() { return udptrans_address_ipv4(0x7F000001, 40001); }
inline udptrans_address server_address() { return udptrans_address_ipv4(0x7F000001, 33001); }
inline constexpr const char* kClientHost = "client.test";

// The core's environment, backed by the virtual clock and the link; records what the core sent.
class ClientEnv {
 public:
  ClientEnv(VirtualClock& clock, SimLink& link) : clock_(clock), link_(link) {
    env.user = this;
    env.now_us = [](void* u) { return static_cast<ClientEnv*>(u)->clock_.now; };
    env.send = [](void* u, const udptrans_address* to, const uint8_t* d, int32_t n) {
      return static_cast<ClientEnv*>(u)->on_send(to, d, n);
    };
    env.send_held = [](void* u, const udptrans_address* to, const uint8_t* d, int32_t n) {
      return static_cast<ClientEnv*>(u)->on_send_held(to, d, n);
    };
    env.wait_writable = [](void* u, int32_t timeout_ms) {
      auto* self = static_cast<ClientEnv*>(u);
      ++self->writable_waits;
      self->clock_.now += 1000;  // the socket drains while we wait
      (void)timeout_ms;
      return 0;
    };
    env.is_local_host = [](void*, const char* name) {
      return static_cast<int32_t>(std::string(name) == kClientHost || std::string(name) == "127.0.0.1");
    };
    env.random_bits = nullptr;
    env.signal_session = [](void* u) { ++static_cast<ClientEnv*>(u)->signals; };
    env.post_event = [](void* u, int32_t cid, int32_t event) {
      static_cast<ClientEnv*>(u)->events.push_back({cid, event});
    };
    env.wake = [](void* u) { ++static_cast<ClientEnv*>(u)->wakes; };
    env.set_dont_fragment = [](void* u) {
      ++static_cast<ClientEnv*>(u)->dont_fragment;
      return 0;
    };
    env.trace = [](void* u, int32_t, uint32_t, const char* line) {
      auto* self = static_cast<ClientEnv*>(u);
      if (self->keep_trace) self->trace.emplace_back(line);
    };
  }

  int32_t on_send(const udptrans_address* to, const uint8_t* d, int32_t n) {
    if (full_sends > 0) {
      --full_sends;
      return -10035;
    }
    if (send_error != 0) return -send_error;
    transmit(to, d, n);
    return n;
  }

  // With hold_sends, a datagram in one of the core's buffers leaves only at flush_held, as the
  // session's batch sends it: the bytes then read are the ones that travel.
  int32_t on_send_held(const udptrans_address* to, const uint8_t* d, int32_t n) {
    if (!hold_sends || full_sends > 0 || send_error != 0) return on_send(to, d, n);
    held.push_back({*to, d, std::vector<uint8_t>(d, d + n)});
    return n;
  }
  // Sends the held datagrams, counting each one the core changed since it handed it over.
  void flush_held() {
    for (const auto& h : held) {
      if (memcmp(h.data, h.copy.data(), h.copy.size()) != 0) ++held_changed;
      transmit(&h.to, h.data, static_cast<int32_t>(h.copy.size()));
    }
    held.clear();
  }

  void transmit(const udptrans_address* to, const uint8_t* d, int32_t n) {
    sent.emplace_back(d, d + n);
    sent_to.push_back(*to);
    sent_at.push_back(clock_.now);
    link_.send(false, client_address(), d, n);
  }

  // Datagrams of one first byte that the core sent.
  std::vector<std::vector<uint8_t>> sent_of(int32_t type) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& d : sent) {
      if (type < 0 ? d[0] < 128 : d[0] == type) out.push_back(d);
    }
    return out;
  }

  udptrans_env env{};
  std::vector<std::vector<uint8_t>> sent;
  std::vector<udptrans_address> sent_to;
  std::vector<int64_t> sent_at;
  std::vector<std::pair<int32_t, int32_t>> events;
  std::vector<std::string> trace;
  bool keep_trace = false;
  int32_t signals = 0;
  int32_t wakes = 0;
  int32_t dont_fragment = 0;
  int32_t writable_waits = 0;
  int32_t full_sends = 0;  // the next sends meet a full socket
  // Held sends wait for flush_held (the bench flushes before it hands the core a datagram or moves
  // the clock); held_changed counts those the core changed or reused meanwhile.
  struct Held {
    udptrans_address to;
    const uint8_t* data;
    std::vector<uint8_t> copy;
  };
  bool hold_sends = false;
  std::vector<Held> held;
  int32_t held_changed = 0;
  int32_t send_error = 0;  // every send fails with this socket error

 private:
  VirtualClock& clock_;
  SimLink& link_;
};

}  // namespace udp_test
