#pragma once
// The far side of UdpFarSide on a real UDP socket at 127.0.0.1, in real time (its clock is the
// monotonic clock and its link sends at once), on a thread of its own. It either echoes what the
// client's connection sends, or bridges the connection to a local TCP server (such as TlsTestServer):
// bytes from the client go to the TCP server, the server's bytes go back to the client.
//
// Like a busy server it sends runs of equal-sized datagrams with UDP segmentation offload, so a client
// that reads with GRO meets coalesced reads; timers that fell due while the thread slept run at their
// own due times, and what they send leaves together. It reads with GRO itself where the kernel offers
// it, as a server built for throughput does: a client's segmented send then reaches it as one read,
// split here at the reported segment size, instead of being cut into datagrams in the client's send
// call. A coalesced read is taken or dropped whole at a full receive buffer, which on loopback turns a
// slow reader's losses into losses of whole runs; the datagrams of one read share its arrival time.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/transports/udp_gro.h"
#include "engine/transports/udp_send_batch.h"
#include "engine/transports/udp_transport.h"
#include "tests/engine/transports/UdpFarSide.h"

namespace udp_test {

inline int64_t mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline int bound_socket(uint16_t* port, uint32_t address = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(*port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

// The far side on a real socket: its clock is the monotonic clock, its link sends at once.
class RealFarSide {
 public:
  // tcp_port 0: echo; otherwise bridge to 127.0.0.1:tcp_port.
  // A sink for benchmarks: bound to address:port, answering with the payload size given, handing every
  // in-order byte to sink and reporting its measured receive rate (datagrams per second over the last
  // 100 ms) in its acks, as a transfer server does. Rates are measured on the kernel's arrival times
  // (SO_TIMESTAMPNS), so a moment in which this thread did not run does not read as a fast burst.
  // sized: the far side is the receiver of the transport's own rules instead (UdpFarSide.h,
  // sized_receiver: its window from round trip and receive rate), on the same arrival times.
  using Sink = std::function<void(const uint8_t* data, size_t length)>;
  RealFarSide(uint32_t address, uint16_t port, uint16_t payload, Sink sink, int64_t nak_repeat_us = 30000,
              bool sized = false)
      : echo_(false), link_(clock_), sink_(std::move(sink)) {
    link_.delay_us = 0;
    port_ = port;
    fd_ = bound_socket(&port_, address);
    udp_gro_enable(fd_);
    const int size = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    clock_.now = mono_us();
    udp_test::FarSideConfig config;
    config.target_host = "*";
    config.window = 60000;
    config.payload = payload;
    config.nak_repeat_us = nak_repeat_us;
    config.sized_receiver = sized;
    config.windowed_reports = true;
    far_ = std::make_unique<udp_test::FarSide>(clock_, link_, config);
    thread_ = std::thread([this] { run(); });
  }
  explicit RealFarSide(bool echo, int tcp_port = 0) : echo_(echo), link_(clock_) {
    if (tcp_port > 0) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(tcp_port));
      ::connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::fcntl(tcp_, F_SETFL, O_NONBLOCK);
    }
    link_.delay_us = 0;
    fd_ = bound_socket(&port_);
    udp_gro_enable(fd_);
    clock_.now = mono_us();
    udp_test::FarSideConfig config;
    config.target_host = "127.0.0.1";
    config.window = 20000;
    config.send_interval_us = 20;
    config.windowed_reports = true;
    far_ = std::make_unique<udp_test::FarSide>(clock_, link_, config);
    thread_ = std::thread([this] { run(); });
  }
  ~RealFarSide() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  uint16_t port() const { return port_; }
  void vanish() { vanished_ = true; }
  // Data bytes received for the first time, in any order (what the path delivered of the stream).
  uint64_t new_data_bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return far_->new_data_bytes;
  }
  std::vector<uint8_t> received() {
    std::lock_guard<std::mutex> hold(lock_);
    return far_->received.empty() ? std::vector<uint8_t>{} : far_->received.begin()->second;
  }

 private:
  void run() {
    std::vector<uint8_t> storage(UDP_GRO_READ_MAX);
    uint8_t* buffer = storage.data();
    while (!stop_) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        const int64_t now = mono_us();
        for (int i = 0; i < 256 && far_->next_time() <= now; ++i) {
          clock_.now = std::max(clock_.now, far_->next_time());
          far_->timer();
        }
        clock_.now = now;
        flush();
      }
      pollfd p{fd_, POLLIN, 0};
      int64_t wait_us;
      {
        std::lock_guard<std::mutex> hold(lock_);
        wait_us = far_->next_time() - mono_us();
      }
      const timespec ts{0, static_cast<long>(std::max<int64_t>(0, std::min<int64_t>(wait_us, 1000)) * 1000)};
      ::ppoll(&p, 1, &ts, nullptr);
      if (tcp_ >= 0) bridge();
      for (;;) {
        sockaddr_in from{};
        iovec io{buffer, storage.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + UDP_GRO_CONTROL_SPACE];
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t total = ::recvmsg(fd_, &m, MSG_DONTWAIT);
        if (total <= 0) break;
        if (vanished_) continue;
        std::lock_guard<std::mutex> hold(lock_);
        client_ = from;
        clock_.now = mono_us();
        const int64_t arrived = arrival_us(&m, clock_.now);
        const int32_t segment = udp_gro_segment(&m, static_cast<int32_t>(total));
        for (ssize_t at = 0; at < total; at += segment) on_one(buffer + at, std::min<ssize_t>(segment, total - at), arrived);
        flush();
      }
    }
  }
  // One datagram from the client.
  void on_one(const uint8_t* buffer, ssize_t got, int64_t arrived) {
    far_->on_datagram(std::vector<uint8_t>(buffer, buffer + got), arrived);
    if (sink_ && !far_->received.empty()) {
      auto& in = far_->received.begin()->second;
      if (!in.empty()) sink_(in.data(), in.size());
      in.clear();
    }
    if (tcp_ >= 0 && !far_->received.empty()) {
      auto& in = far_->received.begin()->second;
      to_tcp_.insert(to_tcp_.end(), in.begin(), in.end());
      forwarded_ += in.size();
      in.clear();
    }
    if (echo_ && !far_->received.empty()) {
      auto& in = far_->received.begin()->second;
      if (in.size() > echoed_) {
        far_->send_data(std::vector<uint8_t>(in.begin() + static_cast<long>(echoed_), in.end()));
        echoed_ = in.size();
      }
    }
  }
  // The datagram's arrival on the monotonic clock, from the kernel's receive time (real time) in m;
  // now when the kernel gave none.
  static int64_t arrival_us(msghdr* m, int64_t now) {
    for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS) continue;
      timespec stamp;
      memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      timespec real;
      clock_gettime(CLOCK_REALTIME, &real);
      const int64_t age = (static_cast<int64_t>(real.tv_sec) - stamp.tv_sec) * 1000000 + (real.tv_nsec - stamp.tv_nsec) / 1000;
      return age > 0 ? now - age : now;
    }
    return now;
  }
  void bridge() {
    std::lock_guard<std::mutex> hold(lock_);
    while (tcp_sent_ < to_tcp_.size()) {
      const ssize_t n = ::send(tcp_, to_tcp_.data() + tcp_sent_, to_tcp_.size() - tcp_sent_, MSG_NOSIGNAL);
      if (n <= 0) break;
      tcp_sent_ += static_cast<size_t>(n);
    }
    if (tcp_sent_ == to_tcp_.size()) {
      to_tcp_.clear();
      tcp_sent_ = 0;
    }
    uint8_t buffer[65536];
    // Only as much as the far side's queue can take in a while: it holds everything until acked.
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = ::recv(tcp_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      clock_.now = mono_us();
      far_->send_data(std::vector<uint8_t>(buffer, buffer + n));
    }
  }
  // Sends what is due: runs of equal-sized datagrams (the last may be shorter) in one segmented send.
  void flush() {
    udp_test::InFlight d;
    std::vector<uint8_t> run;
    size_t segment = 0;
    size_t count = 0;
    auto send_run = [&] {
      if (count == 0) return;
      iovec io{run.data(), run.size()};
      alignas(cmsghdr) char control[UDP_SEGMENT_CONTROL_SPACE];
      msghdr m{};
      m.msg_name = &client_;
      m.msg_namelen = sizeof client_;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      if (count > 1) udp_segment_control(&m, control, static_cast<int32_t>(segment));
      ::sendmsg(fd_, &m, 0);
      run.clear();
      count = 0;
    };
    while (link_.pop_due(&d)) {
      if (vanished_) continue;
      const bool joins = count > 0 && d.bytes.size() <= segment && run.size() % segment == 0 && count < 64 &&
                         run.size() + d.bytes.size() <= 65000;
      if (!joins) {
        send_run();
        segment = d.bytes.size();
      }
      run.insert(run.end(), d.bytes.begin(), d.bytes.end());
      ++count;
    }
    send_run();
  }

  bool echo_;
  udp_test::VirtualClock clock_;
  udp_test::SimLink link_;
  std::unique_ptr<udp_test::FarSide> far_;
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in client_{};
  size_t echoed_ = 0;
  int tcp_ = -1;
  std::vector<uint8_t> to_tcp_;
  size_t forwarded_ = 0;
  size_t tcp_sent_ = 0;
  Sink sink_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> vanished_{false};
  std::thread thread_;
};

// The "udp" transport connected to far (the connection to its cid 7) and the transport's BIO, in
// *handle and the result; null when a step failed (*handle may be set: term it).
inline BIO* connect_udp_transport(const RealFarSide& far, void** handle) {
  udp_server_entry entry{"127.0.0.1", far.port(), 7, 0, 0, 0};
  *handle = udp_create("127.0.0.1", far.port(), &entry, 1, nullptr, nullptr, nullptr);
  if (*handle == nullptr) return nullptr;
  sockaddr_storage local{};
  if (udp_connect(*handle, reinterpret_cast<sockaddr*>(&local), 10000) != 1) return nullptr;
  return udp_get_bio(*handle);
}

}  // namespace udp_test
