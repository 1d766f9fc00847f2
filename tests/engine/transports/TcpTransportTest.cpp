// The TCP transport and its method table: connects within the deadline, refused and timed-out
// connects with the designed codes, 64 KiB buffers, the state checks, the event loop and its
// callbacks, the end of a handle while other threads are inside it, and the BIO it hands out.
// Time-outs run on a virtual clock, so no test waits one out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/log_store.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/tcp_transport.h"
#include "tests/engine/support/EngineThreads.h"

namespace {

// Catalog codes and trace lines the transport reports.
class Reports {
 public:
  // Both callback structures carry a pointer back to this object, since the engine calls plain
  // functions. The sink is filled in before it is attached, so that a line arriving at once finds
  // its owner.
  Reports() {
    callbacks_.event_reporter = {&Reports::report, this};
    sink_.owner = this;
    sink_.line = &Reports::line;
    store_ = log_store_create();
    log_store_set_sink(store_, &sink_);
  }
  // The store goes first, while the sink, the mutex and the vectors it reports into still exist.
  ~Reports() { log_store_free(store_, 0); }

  const tecl_callbacks* callbacks() const { return &callbacks_; }
  log_store* store() const { return store_; }

  // Hands out a copy made under the lock, so callers can walk it while other threads go on
  // reporting.
  std::vector<std::pair<int32_t, std::string>> codes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return codes_;
  }
  // Compares the whole formatted text, so a changed argument or separator makes it false.
  // has_trace is looser and accepts the text anywhere within a line.
  bool has_code(int32_t code, const std::string& arguments) {
    for (const auto& c : codes()) {
      if (c.first == code && c.second == arguments) return true;
    }
    return false;
  }
  bool has_trace(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Formats into a local buffer before taking the lock, so the mutex is held only for the append.
  // Text beyond 1023 characters is cut off.
  static int report(void* user, int32_t code, int32_t, const char*, const char*, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    auto* self = static_cast<Reports*>(user);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->codes_.emplace_back(code, text);
    return 1;
  }
  static void line(log_store_sink* sink, int32_t, const char* text) {
    auto* self = static_cast<Reports*>(sink->owner);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.emplace_back(text);
  }

  tecl_callbacks callbacks_{};
  log_store_sink sink_{};
  log_store* store_ = nullptr;
  // Guards both vectors: in some tests one thread connects and reports while the test thread polls
  // has_trace.
  std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> codes_;
  std::vector<std::string> lines_;
};

// Swallows what it is given, so the traces the tests look for are those that reach the log store's
// sink.
int trace_function(void*, const char*, ...) { return 0; }

// A virtual clock for the handles' event loops and deadlines: a wait that finds nothing within a
// short real pause moves the clock on by the whole time-out.
class VirtualClock {
 public:
  // Tests build the clock before the handle and end the handle before the clock goes, so no handle
  // changes its time source halfway through its life.
  VirtualClock() {
    const sev_time_source source{&VirtualClock::now, &VirtualClock::wait, this};
    tcp_set_time_source(&source);
  }
  ~VirtualClock() { tcp_set_time_source(nullptr); }
  // The clock starts at 1000000 us, so this reads 1000 before any wait. Tests either subtract a
  // starting value or allow for those 1000 ms in their limits.
  int64_t elapsed_ms() const { return now_us_.load() / 1000; }

 private:
  static int64_t now(void* user) { return static_cast<VirtualClock*>(user)->now_us_.load(); }
  static int wait(void* user, pollfd* fds, nfds_t count, int64_t timeout_us) {
    auto* self = static_cast<VirtualClock*>(user);
    // The real pause is at most 2 ms. A wait of 500000 us polls for 2 ms and, if nothing is ready,
    // moves the clock on by the full 500 ms. A negative time-out, meaning no limit, comes back
    // with 0 after 2 ms and leaves the clock alone, so the caller has to loop.
    const int real_ms = timeout_us < 0 ? 2 : static_cast<int>(std::min<int64_t>(timeout_us / 1000, 2));
    const int n = poll(fds, count, real_ms);
    // Time moves only when nothing was ready. An event that arrives is therefore handled at the
    // current virtual time and does not use up the deadline.
    if (n == 0 && timeout_us > 0) self->now_us_ += timeout_us;
    return n;
  }
  // Atomic because the thread inside a connect advances it while the test thread may read it.
  std::atomic<int64_t> now_us_{1000000};
};

// A loopback listener on a free port; accept() on demand.
class Listener {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. A
  // negative backlog skips listen(): the port is taken but refuses connects.
  explicit Listener(int backlog = 8) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (backlog >= 0) listen(socket_, backlog);
    socklen_t length = sizeof address;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int s : held_) close(s);
    close(socket_);
  }
  int port() const { return port_; }
  // Waits up to five real seconds and gives -1 if nobody connects. The listener keeps the accepted
  // socket and closes it in its destructor, so tests must not close it themselves.
  int accept_one() {
    pollfd entry{socket_, POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) return -1;
    const int s = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    held_.push_back(s);
    return s;
  }
  // Fills the accept queue so that further connects stay pending (their SYNs are dropped).
  bool fill_queue() {
    // Connects until one is still pending after 100 ms, which shows the queue is full. The
    // completed sockets stay in held_, as they are what fills it. If all 16 complete, the result
    // is false and the callers stop, because a connect from the transport would then succeed.
    for (int i = 0; i < 16; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // A non-blocking connect normally returns before it has an outcome, so writability is what
      // tells a completed one from a pending one.
      pollfd entry{s, POLLOUT, 0};
      if (poll(&entry, 1, 100) == 0) {
        close(s);
        return true;
      }
      held_.push_back(s);
    }
    return false;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

int32_t socket_error_of_last_failure() { return err_number(err_get_last(ERR_KIND_SOCKET)); }

// Expected texts come from the engine's own lookup for the same number, so the tests do not depend
// on the wording of the message.
std::string error_text(int32_t number) { return err_text(err_make_code(number, ERR_KIND_SOCKET)); }

class TcpTransport : public ::testing::Test {
 protected:
  // Registers the test thread before the test body runs. A failed assertion here makes gtest skip
  // the body.
  void SetUp() override { ASSERT_GE(sys_thread_register(), 0); }
  // The handle reports into reports_, a fixture member. It outlives the handle as long as each
  // test calls tcp_term before it returns.
  void* create(int port) {
    return tcp_create("127.0.0.1", port, nullptr, 3, trace_function, reports_.store(), reports_.callbacks());
  }
  Reports reports_;
};

TEST_F(TcpTransport, MethodTableHasTheTcpOperationsAndTheSharedStubs) {
  const transport_methods* m = tcp_transport_methods();
  EXPECT_STREQ(m->name, "tcp");
  EXPECT_EQ(m->create, &tcp_create);
  EXPECT_EQ(m->connect, &tcp_connect);
  EXPECT_EQ(m->get_bio, &tcp_get_bio);
  EXPECT_EQ(m->wait_for_events, &tcp_wait_for_events);
  EXPECT_EQ(m->term, &tcp_term);
  EXPECT_EQ(m->note_activity, &tcp_note_activity);
  // Null log, trace and callback arguments must be enough to create a handle. Port 1 is never
  // contacted, since nothing here connects.
  void* handle = m->create("127.0.0.1", 1, nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  // The channel feigns outgoing events only above 0: never on TCP.
  EXPECT_EQ(m->get_outgoing_send_capacity(handle), -1);
  EXPECT_EQ(m->feign_outgoing_event(handle), -1);
  EXPECT_EQ(m->cntrl(handle, 1), 0);
  char stats[64];
  EXPECT_EQ(m->get_stats(handle, stats), 0);
  EXPECT_EQ(m->unregister_incoming_callback(handle), 1);
  EXPECT_EQ(m->unregister_outgoing_callback(handle), 1);
  m->term(handle);
}

TEST_F(TcpTransport, ConnectsWithNoDelayAndBuffersOfAtLeast64KiB) {
  Listener listener;
  void* handle = create(listener.port());
  ASSERT_NE(handle, nullptr);
  sockaddr_storage local{};
  // The address passed in is an output: it receives the local end of the connection. Tests that do
  // not need it pass null.
  ASSERT_EQ(tcp_connect(handle, reinterpret_cast<sockaddr*>(&local), 5000), 1);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(in->sin_port, 0);

  const int s = tcp_socket(handle);
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &value, &length), 0);
  // The check is for at least this much, not for equality, because Linux reports back twice the
  // buffer size that was requested.
  EXPECT_GE(value, 65536);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &value, &length), 0);
  EXPECT_GE(value, 65536);
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(reports_.has_trace("Attempting a TCP connection to 127.0.0.1, port " + std::to_string(listener.port())));
  EXPECT_TRUE(reports_.has_trace("Connection complete callback completed"));

  // A connected handle refuses a second connect.
  EXPECT_EQ(tcp_connect(handle, nullptr, 5000), 0);
  // A call made in the wrong state reports 41303 with the name of the refused function. The later
  // state checks look for the same pair.
  EXPECT_TRUE(reports_.has_code(41303, "api='tcp_connect'"));
  tcp_term(handle);
}

TEST_F(TcpTransport, RefusedConnectIsReportedNeverConnected) {
  VirtualClock clock;
  Listener closed(-1);  // bound, not listening: the port refuses
  void* handle = create(closed.port());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(tcp_connect(handle, nullptr, 30000), 0);
  EXPECT_EQ(socket_error_of_last_failure(), 10061);
  const std::string expected =
      "server='127.0.0.1' port='" + std::to_string(closed.port()) + "' err=" + error_text(10061);
  EXPECT_TRUE(reports_.has_code(41301, expected));
  // The first 1000 is the clock's starting value, so the connect itself may use at most 500 ms of
  // its 30 s.
  EXPECT_LE(clock.elapsed_ms(), 1000 + 500);  // at once, or by the first check
  // On this platform the refused connect is pending first and then makes the socket writable: the write
  // event itself must not count as connected.
  if (reports_.has_trace("attempt is in progress")) {
    EXPECT_TRUE(reports_.has_trace("Connection complete callback invoked"));
  }
  // Not connected: the connection's operations are refused.
  EXPECT_EQ(tcp_get_bio(handle), nullptr);
  EXPECT_TRUE(reports_.has_code(41303, "api='tcp_get_bio'"));
  EXPECT_EQ(tcp_get_incoming_pending(handle), -1);
  tcp_term(handle);
}

TEST_F(TcpTransport, UnansweredConnectEndsAtTheDeadlineWithTheTimedOutError) {
  VirtualClock clock;
  Listener listener(0);
  // Without a full queue the kernel would complete the connect by itself, even though nobody
  // accepts, and the deadline would never be reached.
  ASSERT_TRUE(listener.fill_queue());
  void* handle = create(listener.port());
  ASSERT_NE(handle, nullptr);
  const int64_t started = clock.elapsed_ms();
  EXPECT_EQ(tcp_connect(handle, nullptr, 2200), 0);
  const int64_t took = clock.elapsed_ms() - started;
  EXPECT_GE(took, 2200);
  // With checks every 500 ms, a limit of 2200 is first seen as passed at 2500. The bound leaves
  // room for one more check.
  EXPECT_LE(took, 2500 + 500);  // rounded up to the next 500 ms check
  EXPECT_EQ(socket_error_of_last_failure(), 10060);
  EXPECT_TRUE(reports_.has_code(
      41301, "server='127.0.0.1' port='" + std::to_string(listener.port()) + "' err=" + error_text(10060)));
  EXPECT_TRUE(reports_.has_trace("The TCP connection attempt has exceeded the allotted time"));
  // Given up: a later connect fails at once.
  EXPECT_EQ(tcp_connect(handle, nullptr, 2200), 0);
  // The second connect must not wait at all: the virtual time is the same as after the first.
  EXPECT_EQ(clock.elapsed_ms() - started, took);
  tcp_term(handle);
}

TEST_F(TcpTransport, NoteActivityCutsAPendingConnectShortAtTheNextCheck) {
  VirtualClock clock;
  Listener listener(0);
  ASSERT_TRUE(listener.fill_queue());
  void* handle = create(listener.port());
  ASSERT_NE(handle, nullptr);
  // The value -1 means the connect is still running. Any result from 0 up ends the loop below.
  std::atomic<int32_t> result{-1};
  const int32_t thread = engine_test::start_thread([&] {
    result = tcp_connect(handle, nullptr, 600000);
    return 0;
  });
  ASSERT_GE(thread, 0);
  // The trace proves that the other thread is inside a pending connect. Activity noted earlier
  // would change nothing, as the handle would not be connecting yet.
  ASSERT_TRUE(engine_test::poll_until([&] { return reports_.has_trace("attempt is in progress"); }));
  // The call is repeated until the connect returns, so the test does not depend on when a single
  // note lands between two checks.
  while (result.load() < 0) {
    tcp_note_activity(handle);
    sys_msleep(1);
  }
  ASSERT_EQ(sys_thread_join(thread, nullptr, SYS_INFINITE), SYS_WAIT_OBTAINED);
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(clock.elapsed_ms(), 60000);  // far below the 600 s time-out
  EXPECT_TRUE(reports_.has_trace("The TCP connection attempt has exceeded the allotted time"));
  tcp_term(handle);
}

TEST_F(TcpTransport, TermDuringAPendingConnectEndsIt) {
  VirtualClock clock;
  Listener listener(0);
  ASSERT_TRUE(listener.fill_queue());
  void* handle = create(listener.port());
  ASSERT_NE(handle, nullptr);
  std::atomic<int32_t> result{-1};
  const int32_t thread = engine_test::start_thread([&] {
    result = tcp_connect(handle, nullptr, 600000);
    return 0;
  });
  ASSERT_TRUE(engine_test::poll_until([&] { return reports_.has_trace("attempt is in progress"); }));
  // The handle is ended while the other thread is still inside tcp_connect. That connect must
  // return 0 and not run on to its 600 s limit, and the handle is not used again afterwards.
  tcp_term(handle);
  ASSERT_EQ(sys_thread_join(thread, nullptr, SYS_INFINITE), SYS_WAIT_OBTAINED);
  EXPECT_EQ(result.load(), 0);
}

// The callbacks are lambdas without captures, so all they need, including the handle on which to
// end the wait, travels through the user pointer.
struct EventLog {
  std::atomic<int> incoming{0};
  std::atomic<int> outgoing{0};
  void* handle = nullptr;
};

TEST_F(TcpTransport, CallbacksRunInsideTheEventWaitUntilItIsAborted) {
  Listener listener;
  void* handle = create(listener.port());
  ASSERT_EQ(tcp_connect(handle, nullptr, 5000), 1);
  const int peer = listener.accept_one();
  ASSERT_GE(peer, 0);

  EventLog events;
  events.handle = handle;
  // Incoming: read what is there, count, and end the wait.
  ASSERT_EQ(tcp_register_incoming_callback(
                handle,
                [](void* user, int32_t socket, sev_registration*, sev_context*) {
                  auto* e = static_cast<EventLog*>(user);
                  char buffer[64];
                  // MSG_DONTWAIT matters for the feigned event further down: no data is there
                  // then, and the read must return at once.
                  recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
                  ++e->incoming;
                  // Without this the wait would go on after the callback, since
                  // tcp_wait_for_events runs until it is aborted or the handle ends.
                  tcp_abort_events_wait(e->handle);
                },
                &events),
            1);
  ASSERT_EQ(send(peer, "data", 4, 0), 4);
  // Makes sure that all four bytes have arrived before the wait starts, so that one callback reads
  // them all and the count is exactly 1.
  ASSERT_TRUE(engine_test::poll_until([&] { return tcp_get_incoming_pending(handle) == 4; }));
  EXPECT_EQ(tcp_wait_for_events(handle), 1);
  EXPECT_EQ(events.incoming.load(), 1);

  // A feigned event runs the callback without data.
  ASSERT_EQ(tcp_feign_incoming_event(handle), 1);
  EXPECT_EQ(tcp_wait_for_events(handle), 1);
  EXPECT_EQ(events.incoming.load(), 2);

  // Outgoing: a connected socket is writable at once.
  ASSERT_EQ(tcp_unregister_incoming_callback(handle), 1);
  EXPECT_EQ(tcp_feign_incoming_event(handle), 0);  // nothing registered
  ASSERT_EQ(tcp_register_outgoing_callback(
                handle,
                [](void* user, int32_t, sev_registration*, sev_context*) {
                  auto* e = static_cast<EventLog*>(user);
                  ++e->outgoing;
                  // A connected socket stays writable, so a callback left registered would keep
                  // firing. Removing it from inside keeps the count at 1.
                  tcp_unregister_outgoing_callback(e->handle);
                  tcp_abort_events_wait(e->handle);
                },
                &events),
            1);
  EXPECT_EQ(tcp_wait_for_events(handle), 1);
  EXPECT_EQ(events.outgoing.load(), 1);
  tcp_term(handle);
}

TEST_F(TcpTransport, OperationsThatNeedAConnectionAreRefusedBeforeIt) {
  // The port is never contacted: the handle stays in its state before connecting, which is what
  // each call below must detect.
  void* handle = create(1);
  ASSERT_NE(handle, nullptr);
  const auto callback = [](void*, int32_t, sev_registration*, sev_context*) {};
  EXPECT_EQ(tcp_get_bio(handle), nullptr);
  EXPECT_EQ(tcp_get_incoming_pending(handle), -1);
  EXPECT_EQ(tcp_feign_incoming_event(handle), 0);
  EXPECT_EQ(tcp_register_outgoing_callback(handle, callback, nullptr), 0);
  EXPECT_EQ(tcp_wait_for_events(handle), 0);
  EXPECT_EQ(tcp_abort_events_wait(handle), 0);
  // The failure value differs by function (null, -1 or 0), but each one must also report its own
  // name.
  for (const char* api : {"tcp_get_bio", "tcp_get_incoming_pending", "tcp_feign_incoming_event",
                          "tcp_register_outgoing_callback", "tcp_wait_for_events", "tcp_abort_events_wait"}) {
    EXPECT_TRUE(reports_.has_code(41303, std::string("api='") + api + "'")) << api;
  }
  // note_activity on a handle that is not connecting changes nothing.
  tcp_note_activity(handle);
  tcp_term(handle);
}

TEST_F(TcpTransport, NoteActivityOnAConnectedHandleChangesNothing) {
  Listener listener;
  void* handle = create(listener.port());
  ASSERT_EQ(tcp_connect(handle, nullptr, 5000), 1);
  tcp_note_activity(handle);
  EXPECT_EQ(tcp_get_incoming_pending(handle), 0);
  BIO* bio = tcp_get_bio(handle);
  EXPECT_NE(bio, nullptr);
  // The test owns the BIO it was given and frees it before it ends the handle.
  BIO_free(bio);
  tcp_term(handle);
}

TEST_F(TcpTransport, TermEndsAWaitOnAnotherThread) {
  Listener listener;
  void* handle = create(listener.port());
  ASSERT_EQ(tcp_connect(handle, nullptr, 5000), 1);
  ASSERT_GE(listener.accept_one(), 0);
  // A feigned event whose callback only notes that the wait has begun.
  std::atomic<bool> inside{false};
  // This callback sets the flag without aborting the wait, so only tcp_term can end it. The flag
  // lives on this stack, which is sound because the thread is joined before the test returns.
  ASSERT_EQ(tcp_register_incoming_callback(
                handle, [](void* user, int32_t, sev_registration*, sev_context*) { *static_cast<std::atomic<bool>*>(user) = true; },
                &inside),
            1);
  // Feigned before the thread starts, so the callback runs once the wait begins and no traffic
  // from the peer is needed.
  ASSERT_EQ(tcp_feign_incoming_event(handle), 1);
  std::atomic<int32_t> waited{-1};
  const int32_t thread = engine_test::start_thread([&] {
    waited = tcp_wait_for_events(handle);
    return 0;
  });
  ASSERT_TRUE(engine_test::poll_until([&] { return inside.load(); }));
  tcp_term(handle);
  ASSERT_EQ(sys_thread_join(thread, nullptr, SYS_INFINITE), SYS_WAIT_OBTAINED);
  // A wait ended by tcp_term returns 1, the same as one ended by tcp_abort_events_wait.
  EXPECT_EQ(waited.load(), 1);
}

TEST_F(TcpTransport, TheBioCarriesTheConnectionAndLeavesItOpenWhenFreed) {
  Listener listener;
  void* handle = create(listener.port());
  ASSERT_EQ(tcp_connect(handle, nullptr, 5000), 1);
  const int peer = listener.accept_one();
  ASSERT_GE(peer, 0);
  BIO* bio = tcp_get_bio(handle);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(BIO_method_type(bio) & 0x500, 0x500);
  EXPECT_STREQ(BIO_method_name(bio), "tcp_transport");
  ASSERT_EQ(BIO_write(bio, "hello", 5), 5);
  // The zero fill supplies the terminator for the string comparison, because recv writes only the
  // five bytes sent.
  char buffer[16] = {};
  ASSERT_EQ(recv(peer, buffer, sizeof buffer, 0), 5);
  EXPECT_STREQ(buffer, "hello");

  // Nothing to read on a non-blocking socket: a retry, not an end of stream.
  EXPECT_LE(BIO_read(bio, buffer, sizeof buffer), 0);
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_read(bio));
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  ASSERT_TRUE(engine_test::poll_until([&] { return BIO_pending(bio) == 3; }));
  ASSERT_EQ(BIO_read(bio, buffer, sizeof buffer), 3);
  int fd = -1;
  // The descriptor comes back both as the return value and through the pointer, and both must name
  // the handle's socket.
  EXPECT_EQ(BIO_get_fd(bio, &fd), tcp_socket(handle));
  EXPECT_EQ(fd, tcp_socket(handle));
  BIO_free(bio);

  // Freed without owning the socket: the connection still works.
  ASSERT_EQ(send(tcp_socket(handle), "x", 1, MSG_NOSIGNAL), 1);
  // The end of the stream reads as 0 without retry.
  bio = tcp_get_bio(handle);
  // Takes the "x" sent through the raw socket, which proves that it arrived after the first BIO
  // was freed.
  ASSERT_EQ(recv(peer, buffer, sizeof buffer, 0), 1);
  shutdown(peer, SHUT_WR);
  // Waits until the peer's shutdown has arrived. Reading sooner could find nothing yet and ask for
  // a retry instead of showing the end of the stream.
  pollfd entry{tcp_socket(handle), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 5000), 1);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 0);
  EXPECT_FALSE(BIO_should_retry(bio));
  BIO_free(bio);
  tcp_term(handle);
}

TEST(TcpBio, AnOwnedSocketIsClosedWhenTheBioIsFreed) {
  // This test has no fixture, so it registers its thread itself.
  ASSERT_GE(sys_thread_register(), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  BIO* bio = bio_tcp_transport_new(pair[0], 1);
  ASSERT_NE(bio, nullptr);
  // The BIO is created as the socket's owner and also told to close now. The second half of the
  // test does neither.
  BIO_set_flags(bio, BIO_TRANSPORT_CLOSE_NOW);
  BIO_free(bio);
  char c;
  // A result of 0 is the end of the stream, which comes only once the last descriptor of the other
  // end is closed.
  EXPECT_EQ(recv(pair[1], &c, 1, 0), 0);  // the other end sees the close
  close(pair[1]);

  // Without the close flag the socket stays open.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  bio = bio_tcp_transport_new(pair[0], 0);
  ASSERT_NE(bio, nullptr);
  BIO_free(bio);
  // The send works only if the descriptor is still open, so the test has to close both ends
  // itself.
  EXPECT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
