// The HTTP tunnel session against the test tunnel server: opening, moving bytes both ways, the
// interface's codes, refused and silent servers, the proxy path, a proxy that closes after every
// answer, a response larger than the free receive buffers, and the http_transport BIO.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/bio_http.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/httptrans.h"
#include "engine/transports/httptrans_internal.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/engine/support/ForwardProxy.h"
#include "tests/engine/support/HttpWire.h"
#include "tests/engine/support/TunnelServer.h"

namespace {

using engine_test::ForwardProxy;
using engine_test::TunnelServer;

int32_t last_socket_error() { return err_number(err_get_last(ERR_KIND_SOCKET)); }

// Collects the session's trace lines.
struct Trace {
  std::mutex guard;
  std::vector<std::string> lines;
  static int log(void* user, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    auto* self = static_cast<Trace*>(user);
    std::lock_guard<std::mutex> hold(self->guard);
    self->lines.emplace_back(text);
    return 0;
  }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> hold(guard);
    int n = 0;
    for (const auto& line : lines) n += line.find(part) != std::string::npos;
    return n;
  }
};

// Jumps to the next timer whenever the loop would wait and nothing is ready.
struct FastClock {
  std::atomic<int64_t> now{1000000000};
  static int64_t read(void* user) { return static_cast<FastClock*>(user)->now.load(); }
  static int wait(void* user, pollfd* fds, nfds_t count, int64_t timeout_us) {
    auto* clock = static_cast<FastClock*>(user);
    const int ready = poll(fds, count, timeout_us < 0 ? -1 : 2);
    if (ready == 0 && timeout_us > 0) clock->now += timeout_us;
    return ready;
  }
  sev_time_source source() { return {read, wait, this}; }
};

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

bool write_all(int socket, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string read_exactly(int socket, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(socket, &out[got], size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Reads size bytes from the session (blocking mode).
std::string session_read(httptrans_session* session, size_t size) {
  std::string out;
  char chunk[50000];
  while (out.size() < size) {
    const int32_t n = httptrans_recv(session, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

class HttpTunnelSession : public ::testing::Test {
 protected:
  httptrans_session* open(int port, int proxy_port = 0, const sev_time_source* clock = nullptr,
                          int32_t timeout_ms = 10000) {
    session_ = httptrans_init("127.0.0.1", port, proxy_port ? "127.0.0.1" : nullptr, proxy_port, Trace::log, &trace_);
    if (!session_) return nullptr;
    if (clock) httptrans_set_time_source(session_, clock);
    connect_result_ = httptrans_connect(session_, timeout_ms);
    connect_error_ = last_socket_error();
    return session_;
  }
  void TearDown() override {
    if (session_) httptrans_term(session_);
  }

  engine_test::Registered registered_;
  Trace trace_;
  // The session's clock outlives the session (TearDown ends it), whose threads read it to the end.
  FastClock clock_;
  sev_time_source clock_source_ = clock_.source();
  httptrans_session* session_ = nullptr;
  int32_t connect_result_ = -2;
  int32_t connect_error_ = 0;
};

TEST_F(HttpTunnelSession, OpensAndMovesBytesBothWaysInGetAndPostRequests) {
  TunnelServer server;
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);

  // 100000 bytes go as four data segments: 32000, 32000, 32000, 4000.
  const std::string up = random_bytes(100000, 1);
  ASSERT_EQ(httptrans_send(session_, up.data(), static_cast<int32_t>(up.size())), 100000);
  EXPECT_EQ(read_exactly(stream, up.size()), up);
  const std::string down = random_bytes(70000, 2);
  ASSERT_TRUE(write_all(stream, down));
  EXPECT_EQ(session_read(session_, down.size()), down);

  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests[0].connect);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].segment_bytes, 9u);
  int segments = 0;
  for (size_t i = 1; i < requests.size(); ++i) {
    const auto& r = requests[i];
    segments += r.data_segments;
    EXPECT_EQ(r.included, r.data_segments);
    EXPECT_EQ(r.capacity, r.data_segments >= 64 ? 1 : 64 - r.data_segments);
    // Segments under 2048 bytes travel in a GET cookie, larger ones in a POST body.
    EXPECT_EQ(r.method, r.segment_bytes >= 2048 ? "POST" : "GET") << r.segment_bytes;
    if (r.method == "POST") {
      EXPECT_EQ(r.body_length, r.segment_bytes);
    }
  }
  EXPECT_EQ(segments, 4);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(httptrans_get_pending(session_), 0);
  // The channel's bytes never reach the trace, however a line would spell them: no trace line holds
  // (the start of) a cookie that the server received; the cookie is traced by its length.
  int cookies = 0;
  for (const auto& r : requests) {
    if (r.cookie.size() < 12) continue;
    ++cookies;
    EXPECT_EQ(trace_.count(r.cookie.substr(0, 24)), 0) << r.cookie;
  }
  EXPECT_GT(cookies, 0);
  EXPECT_GT(trace_.count("cookie_length="), 0);
  ::close(stream);
}

class BurstLimit : public HttpTunnelSession, public ::testing::WithParamInterface<int32_t> {};

// 70 buffers queue behind the first one's request: the next request carries all of them at a max
// burst of 256, 64 of them at 64; either way the capacity is 1.
TEST_P(BurstLimit, ADataRequestCarriesAtMostMaxBurstSegments) {
  TunnelServer server;
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  sys_lock_acquire(session_->lock, SYS_INFINITE);
  session_->timing.max_burst = GetParam();
  sys_lock_release(session_->lock);
  const std::string up = random_bytes(71 * 32000, 8);
  ASSERT_EQ(httptrans_send(session_, up.data(), static_cast<int32_t>(up.size())), static_cast<int32_t>(up.size()));
  EXPECT_EQ(read_exactly(stream, up.size()), up);
  std::vector<int> carried;
  for (const auto& r : server.requests())
    if (r.data_segments > 0) {
      carried.push_back(r.data_segments);
      EXPECT_EQ(r.capacity, r.data_segments >= 64 ? 1 : 64 - r.data_segments);
    }
  int total = 0;
  for (const int n : carried) {
    EXPECT_LE(n, GetParam());
    total += n;
  }
  EXPECT_EQ(total, 71);
  // The queued buffers go out in bursts as large as allowed: all the rest in one at 256, 64 at 64.
  // How many travel with the first request depends on when it left (usually one, on a loaded machine
  // none), and a response that took two ticks lowers the burst to 64 for the rest of the session.
  const int largest = carried.empty() ? 0 : *std::max_element(carried.begin(), carried.end());
  if (trace_.count("Reducing MAX burst segments due to long send response time") == 0) {
    EXPECT_EQ(largest, GetParam() == 256 ? static_cast<int>(carried.size() == 1 ? 71 : 71 - carried.front()) : 64);
  }
  ::close(stream);
}

INSTANTIATE_TEST_SUITE_P(MaxBurst, BurstLimit, ::testing::Values(256, 64));

TEST_F(HttpTunnelSession, InterfaceCodes) {
  TunnelServer server;
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);

  EXPECT_EQ(httptrans_connect(session_, 1000), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
  sockaddr_storage local{};
  EXPECT_EQ(httptrans_cntrl(session_, HTTPTRANS_CNTRL_LOCAL_ADDRESS, &local), 0);
  EXPECT_EQ(local.ss_family, AF_INET);
  EXPECT_EQ(httptrans_cntrl(session_, 2, &local), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAEINVAL);
  EXPECT_EQ(httptrans_set_session_mode(session_, 2), -1);
  EXPECT_EQ(httptrans_send(session_, "x", 0), 0);

  // Non-blocking with nothing received: would block.
  ASSERT_EQ(httptrans_set_session_mode(session_, 1), 0);
  char buffer[16];
  EXPECT_EQ(httptrans_recv(session_, buffer, sizeof buffer), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAEWOULDBLOCK);

  // A buffer smaller than the received piece gets part of it; the rest stays for the next call.
  ASSERT_TRUE(write_all(stream, "0123456789abcdefghij"));
  int32_t read_flag = 1;
  int32_t control = 0;
  ASSERT_EQ(httptrans_select(session_, &read_flag, nullptr, 10000, &control), 0);
  EXPECT_EQ(read_flag, 1);
  EXPECT_EQ(httptrans_get_pending(session_), 20);
  ASSERT_EQ(httptrans_recv(session_, buffer, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), "01234567");
  EXPECT_EQ(httptrans_get_pending(session_), 12);
  ASSERT_EQ(httptrans_recv(session_, buffer, sizeof buffer), 12);
  EXPECT_EQ(std::string(buffer, 12), "89abcdefghij");

  // Writable while more than 127 send buffers are free.
  int32_t write_flag = 1;
  EXPECT_EQ(httptrans_select(session_, nullptr, &write_flag, 0, &control), 0);
  EXPECT_EQ(write_flag, 1);

  // An interrupt with nobody waiting stays set: the next select returns 1 at once.
  EXPECT_EQ(httptrans_select_interrupt(session_, nullptr), -1);
  EXPECT_EQ(httptrans_select_interrupt(session_, &control), 0);
  read_flag = 1;
  EXPECT_EQ(httptrans_select(session_, &read_flag, nullptr, -1, &control), 1);
  EXPECT_EQ(control, 0);
  // A waiter is woken by the interrupt.
  std::atomic<int32_t> result{-2};
  const int32_t waiter = engine_test::start_thread([&] {
    int32_t r = 1;
    result = httptrans_select(session_, &r, nullptr, -1, &control);
    return 0;
  });
  ASSERT_TRUE(engine_test::poll_until([&] {
    sys_lock_acquire(session_->lock, SYS_INFINITE);
    const bool waiting = session_->waiters != nullptr;
    sys_lock_release(session_->lock);
    return waiting;
  }));
  EXPECT_EQ(httptrans_select_interrupt(session_, &control), 1);
  ASSERT_EQ(sys_thread_join(waiter, nullptr, 20000), SYS_WAIT_OBTAINED);
  EXPECT_EQ(result.load(), 1);

  // A select that times out clears its flags.
  read_flag = 1;
  EXPECT_EQ(httptrans_select(session_, &read_flag, nullptr, 20, &control), 1);
  EXPECT_EQ(read_flag, 0);
  ::close(stream);
}

TEST_F(HttpTunnelSession, AnOpenAnsweredWithoutTheTunnelFails) {
  // Nothing listens: the connect fails with the refused error.
  int unused_port = 0;
  const int listener = engine_test::listen_loopback(&unused_port);
  ::close(listener);
  ASSERT_NE(open(unused_port), nullptr);
  EXPECT_EQ(connect_result_, -1);
  EXPECT_EQ(connect_error_, ERR_WSAECONNREFUSED);
}

class RefusingServer : public HttpTunnelSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusingServer, EndsTheTunnelWithConnectionRefused) {
  TunnelServer::Options options;
  options.status_line = GetParam();
  TunnelServer server(options);
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  // The first poll is refused: the tunnel ends, readers wake with connection aborted.
  char buffer[8];
  EXPECT_EQ(httptrans_recv(session_, buffer, sizeof buffer), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAECONNABORTED);
  EXPECT_EQ(httptrans_tunnel_error(session_), ERR_WSAECONNREFUSED);
  EXPECT_EQ(httptrans_send(session_, "x", 1), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAECONNABORTED);
  EXPECT_GT(trace_.count("The last HTTP tunnel request failed: "), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusingServer,
                         ::testing::Values("HTTP/1.1 204 No Content", "HTTP/1.1 407 Proxy Authentication Required"));

TEST_F(HttpTunnelSession, AServerThatStopsAnsweringEndsTheTunnelAfterEightyTicks) {
  TunnelServer::Options options;
  options.answers_before_silence = 1;  // the open only
  TunnelServer server(options);
  FastClock& clock = clock_;
  const sev_time_source& source = clock_source_;
  const int64_t start = clock.now.load();
  ASSERT_NE(open(server.port(), 0, &source, 600000), nullptr);
  ASSERT_EQ(connect_result_, 0);
  char buffer[8];
  EXPECT_EQ(httptrans_recv(session_, buffer, sizeof buffer), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAECONNABORTED);
  EXPECT_EQ(httptrans_tunnel_error(session_), ERR_WSAETIMEDOUT);
  EXPECT_EQ(trace_.count("The response wait has timed out"), 1);
  // The first poll at 500 ms, then 81 ticks of its response wait: about 41 s of the session's clock.
  const int64_t elapsed_ms = (clock.now.load() - start) / 1000;
  EXPECT_GE(elapsed_ms, 40500);
  // The fast clock also jumps while the open's answer is still in transit on a loaded machine.
  EXPECT_LE(elapsed_ms, 55000);
  // A response that took two ticks lowered the burst for the rest of the session.
  EXPECT_EQ(session_->timing.max_burst, 64);
  EXPECT_EQ(trace_.count("Reducing MAX burst segments due to long send response time"), 1);
}

TEST_F(HttpTunnelSession, PollsComeFromTheTimerAndAtOnceAfterData) {
  TunnelServer::Options options;
  options.poll_hold_ms = 0;
  TunnelServer server(options);
  FastClock& clock = clock_;
  const sev_time_source& source = clock_source_;
  ASSERT_NE(open(server.port(), 0, &source, 600000), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  // Idle: one poll per 500 ms tick of the session's clock.
  const int64_t start = clock.now.load();
  ASSERT_TRUE(engine_test::poll_until([&] { return server.requests().size() >= 6; }));
  const int64_t idle_ms = (clock.now.load() - start) / 1000;
  EXPECT_GE(idle_ms, 2000);
  // The open request is not a poll; the session may already have prepared the next poll that the server
  // has not yet received (one poll is in flight at a time).
  const int received = static_cast<int>(server.requests().size());
  const int prepared = trace_.count("Preparing a tunnel poll request");
  EXPECT_GE(prepared, received - 1);
  EXPECT_LE(prepared, received);
  // A data request whose answer carries nothing is followed by a probe 100 ms later.
  ASSERT_EQ(httptrans_send(session_, "ping", 4), 4);
  ASSERT_EQ(read_exactly(stream, 4), "ping");
  ASSERT_TRUE(engine_test::poll_until(
      [&] { return trace_.count("Registering a delayed probe for a remote response 100 ms hence") >= 1; }));
  ::close(stream);
}

TEST_F(HttpTunnelSession, NoPollWhileFewerThan65ReceiveBuffersAreFree) {
  TunnelServer::Options options;
  options.segment_size = 100;
  options.poll_hold_ms = 0;
  TunnelServer server(options);
  FastClock& clock = clock_;
  const sev_time_source& source = clock_source_;
  ASSERT_NE(open(server.port(), 0, &source, 600000), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  // Three answers of 64 segments leave 64 receive buffers free.
  const std::string down = random_bytes(192 * 100, 9);
  ASSERT_TRUE(write_all(stream, down));
  ASSERT_TRUE(engine_test::poll_until([&] { return httptrans_get_pending(session_) == 19200; }));
  ASSERT_TRUE(engine_test::poll_until(
      [&] { return trace_.count("Tunnel poll request supressed - insufficient incomming buffer capacity") > 0; }));
  const size_t before = server.requests().size();
  const int64_t start = clock.now.load();
  ASSERT_TRUE(engine_test::poll_until([&] { return clock.now.load() - start > 5000000; }));  // ten poll ticks
  EXPECT_EQ(server.requests().size(), before);
  // Freeing one buffer makes 65 free: the held-back poll goes out.
  char buffer[100];
  ASSERT_EQ(httptrans_recv(session_, buffer, sizeof buffer), 100);
  EXPECT_TRUE(engine_test::poll_until([&] { return server.requests().size() > before; }));
  EXPECT_EQ(std::string(buffer, 100), down.substr(0, 100));
  EXPECT_EQ(session_read(session_, down.size() - 100), down.substr(100));
  ::close(stream);
}

TEST_F(HttpTunnelSession, ThroughAKeepAliveProxyInAbsoluteForm) {
  TunnelServer server;
  ForwardProxy proxy;
  ASSERT_NE(open(server.port(), proxy.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  const std::string up = random_bytes(300000, 3);
  ASSERT_EQ(httptrans_send(session_, up.data(), static_cast<int32_t>(up.size())), 300000);
  EXPECT_EQ(read_exactly(stream, up.size()), up);
  const std::string down = random_bytes(300000, 4);
  ASSERT_TRUE(write_all(stream, down));
  EXPECT_EQ(session_read(session_, down.size()), down);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port()) + "/tessarin/tunnel/v2/http?unique=";
  for (const auto& line : proxy.request_lines()) EXPECT_EQ(line.find(prefix), line.find(' ') + 1) << line;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.request_line.find(" /tessarin/tunnel/v2/http?unique="), request.method.size());
    EXPECT_NE(std::find(request.header_lines.begin(), request.header_lines.end(),
                        "Host: 127.0.0.1:" + std::to_string(server.port())),
              request.header_lines.end());
  }
  EXPECT_EQ(proxy.client_connections(), 1);
  ::close(stream);
}

TEST_F(HttpTunnelSession, AConnectionClosedAfterEveryAnswerEndsTheTunnelPromptly) {
  TunnelServer::Options options;
  options.close_after_answer = true;  // as a proxy that does not keep client connections alive
  TunnelServer server(options);
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  char buffer[8];
  EXPECT_EQ(httptrans_recv(session_, buffer, sizeof buffer), -1);
  EXPECT_EQ(last_socket_error(), ERR_WSAECONNABORTED);
  EXPECT_EQ(trace_.count("End of file reading from the HTTP socket"), 1);
}

TEST_F(HttpTunnelSession, AResponseBeyondTheFreeReceiveBuffersWaitsForTheApplication) {
  TunnelServer::Options options;
  options.flood_segments = 300;  // more than the 256 receive buffers, whatever the capacity says
  options.segment_size = 100;
  TunnelServer server(options);
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  ASSERT_EQ(httptrans_set_session_mode(session_, 1), 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  const std::string down = random_bytes(30000, 5);
  ASSERT_TRUE(write_all(stream, down));
  ASSERT_TRUE(engine_test::poll_until([&] { return trace_.count("No available buffers for receiving data") > 0; }));
  // While it waits, the HTTP thread does not run the incoming callback over and over.
  const int before = trace_.count("The HTTP incoming callback is invoked");
  usleep(100000);
  EXPECT_LE(trace_.count("The HTTP incoming callback is invoked") - before, 1);
  std::string got;
  char chunk[1000];
  int32_t control = 0;
  while (got.size() < down.size()) {
    int32_t read_flag = 1;
    ASSERT_GE(httptrans_select(session_, &read_flag, nullptr, 10000, &control), 0);
    const int32_t n = httptrans_recv(session_, chunk, sizeof chunk);
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, down);
  ::close(stream);
}

// 20 MB each way through the http_transport BIO, on two engine threads, byte for byte.
void move_twenty_megabytes(httptrans_session* session, int stream) {
  const std::string up = random_bytes(20 << 20, 6);
  const std::string down = random_bytes(20 << 20, 7);
  BIO* bio = bio_http_transport_new(session, 0);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(BIO_method_name(bio), std::string("http_transport"));
  std::atomic<bool> written{false};
  const int32_t writer = engine_test::start_thread([&] {
    size_t sent = 0;
    while (sent < up.size()) {
      const int n = BIO_write(bio, up.data() + sent, static_cast<int>(std::min<size_t>(up.size() - sent, 1 << 20)));
      if (n <= 0) return 1;
      sent += static_cast<size_t>(n);
    }
    written = true;
    return 0;
  });
  std::string far_end_got;
  std::thread far_end([&] {
    std::thread feeder([&] { write_all(stream, down); });
    far_end_got = read_exactly(stream, up.size());
    feeder.join();
  });
  std::string got;
  std::vector<char> chunk(1 << 20);
  while (got.size() < down.size()) {
    const int n = BIO_read(bio, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    got.append(chunk.data(), static_cast<size_t>(n));
  }
  int32_t code = -1;
  ASSERT_EQ(sys_thread_join(writer, &code, 120000), SYS_WAIT_OBTAINED);
  far_end.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(got == down) << got.size();
  EXPECT_TRUE(far_end_got == up) << far_end_got.size();
  EXPECT_EQ(BIO_ctrl_pending(bio), 0u);
  BIO_free(bio);  // close flag 0: the session stays
}

TEST_F(HttpTunnelSession, TwentyMegabytesEachWayThroughTheBio) {
  TunnelServer server;
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  move_twenty_megabytes(session_, stream);
  ::close(stream);
}

TEST_F(HttpTunnelSession, TwentyMegabytesEachWayThroughTheBioAndTheProxy) {
  TunnelServer server;
  ForwardProxy proxy;
  ASSERT_NE(open(server.port(), proxy.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  move_twenty_megabytes(session_, stream);
  EXPECT_EQ(proxy.client_connections(), 1);
  ::close(stream);
}

TEST_F(HttpTunnelSession, BioControlsAndWaits) {
  TunnelServer server;
  ASSERT_NE(open(server.port()), nullptr);
  ASSERT_EQ(connect_result_, 0);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  BIO* bio = bio_http_transport_new(session_, 0);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr), 0);
  EXPECT_EQ(BIO_ctrl(bio, BIO_C_GET_FD, 0, nullptr), -1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(BIO_get_close(bio), 0);
  ASSERT_EQ(bio_transport_set_blocking(bio, 0), 0);
  char buffer[8];
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_read(bio));
  EXPECT_EQ(bio_transport_wait_readable(bio, 10), 1);
  ASSERT_TRUE(write_all(stream, "abc"));
  EXPECT_EQ(bio_transport_wait_readable(bio, 20000), 0);
  int32_t pending = -1;
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, &pending), 3);
  EXPECT_EQ(pending, 3);
  EXPECT_EQ(bio_transport_wait_writable(bio, 0), 0);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 3);
  // A BIO that owns its session ends it when freed.
  BIO_set_close(bio, 1);
  BIO_free(bio);
  session_ = nullptr;
  ::close(stream);
}

}  // namespace
