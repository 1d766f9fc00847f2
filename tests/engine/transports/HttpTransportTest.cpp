// The HTTP transport's method table against the test tunnel server: proxy settings, wrong-state
// refusals, the event wait with its callbacks, a refused tunnel, and a connect cut short.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/err_numbers.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/http_transport.h"
#include "engine/transports/httptrans.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/engine/support/FakeResolver.h"
#include "tests/engine/support/TunnelServer.h"

namespace {

using engine_test::TunnelServer;

// Drives the transport through its method table as a caller would: create a handle, connect, fetch
// the BIO, register an incoming callback, wait for events, then free the BIO and end the handle.
// The far end is a local tunnel server whose options make it refuse or stay silent. Failures are
// judged by the return value together with the code and text that reach the callbacks, gathered in
// a Sink. Tests with a blocking call put it on a second thread and join that thread before they
// read its result or release anything it uses.
struct Report {
  int32_t code;
  std::string text;  // the format with its %s filled in
};

// Gathers reports and log lines. The callbacks carry this object's address as their user pointer,
// so a Sink must stay where it is and outlive the handles created with it.
struct Sink {
  std::mutex guard;
  std::vector<Report> reports;
  std::vector<std::string> lines;
  tecl_callbacks callbacks{};
  Sink() {
    callbacks.event_reporter = {report, this};
    callbacks.log = {log, this};
  }
  static int report(void* user, int32_t code, int32_t, const char*, const char*, const char* format, ...) {
    // Longer messages are cut to 1023 characters. Formatting happens before the lock is taken, so
    // the lock covers only the append.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    auto* self = static_cast<Sink*>(user);
    // The transport may report from another thread than the test's, for example from one that sits
    // in the event wait.
    std::lock_guard<std::mutex> hold(self->guard);
    self->reports.push_back({code, text});
    return 0;
  }
  static int log(void* user, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    auto* self = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> hold(self->guard);
    self->lines.emplace_back(text);
    return 0;
  }
  std::vector<Report> taken() {
    // Returns a copy made under the lock, so the test can go through it while callbacks may still
    // add entries.
    std::lock_guard<std::mutex> hold(guard);
    return reports;
  }
};

const transport_methods& methods() { return *http_transport_methods(); }

TEST(HttpTransport, TableSlots) {
  EXPECT_STREQ(methods().name, "http");
  // These slots are called with a null handle, so their answers here come from no session at all.
  EXPECT_EQ(methods().get_outgoing_send_capacity(nullptr), -1);
  EXPECT_EQ(methods().feign_outgoing_event(nullptr), -1);
  EXPECT_EQ(methods().cntrl(nullptr, 1), 0);
  EXPECT_EQ(methods().get_stats(nullptr, nullptr), 0);
}

TEST(HttpTransport, ProxySettingsThatAreNotHostColonPortAreRefused) {
  engine_test::Registered self;
  // In turn: port 0, a port above 65535, no port, no host, and a port followed by a letter.
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1", ":8080", "127.0.0.1:80x"}) {
    // A new Sink for each value keeps the count of exactly one report meaningful.
    Sink sink;
    EXPECT_EQ(methods().create("127.0.0.1", 1, bad, 0, nullptr, nullptr, &sink.callbacks), nullptr) << bad;
    const auto reports = sink.taken();
    ASSERT_EQ(reports.size(), 1u) << bad;
    EXPECT_EQ(reports[0].code, 41405);
    EXPECT_EQ(reports[0].text, "server='127.0.0.1'");
  }
  Sink sink;
  // A host name of 128 characters is refused even though its form and port are valid.
  const std::string host(128, 'h');
  EXPECT_EQ(methods().create("127.0.0.1", 1, (host + ":80").c_str(), 0, nullptr, nullptr, &sink.callbacks), nullptr);
  // A well-formed setting yields a handle without a proxy having to listen there, since connecting
  // is a separate step.
  void* handle = methods().create("127.0.0.1", 1, "127.0.0.1:3128", 0, nullptr, nullptr, &sink.callbacks);
  ASSERT_NE(handle, nullptr);
  methods().term(handle);
}

TEST(HttpTransport, AConnectTargetThatDoesNotResolveIsRefusedWith41400) {
  engine_test::Registered self;
  engine_test::FakeResolver names;  // knows no name: nothing leaves the machine
  Sink sink;
  EXPECT_EQ(methods().create("tunnel.example.test", 443, nullptr, 0, nullptr, nullptr, &sink.callbacks), nullptr);
  // Here the proxy's name is the one that fails to resolve, while the report still names the
  // tunnel server.
  EXPECT_EQ(methods().create("127.0.0.1", 443, "proxy.example.test:3128", 0, nullptr, nullptr, &sink.callbacks),
            nullptr);
  const auto reports = sink.taken();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].code, 41400);
  // A find result of 0 means the text starts this way. The error text after err= is left open.
  EXPECT_EQ(reports[0].text.find("server='tunnel.example.test' err="), 0u) << reports[0].text;
  EXPECT_EQ(reports[1].text.find("server='127.0.0.1' err="), 0u) << reports[1].text;
  EXPECT_EQ(names.looked_up, (std::vector<std::string>{"tunnel.example.test", "proxy.example.test"}));
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0].find("Unable to initialize an HTTP session for communication with 'tunnel.example.test': "),
            0u);
}

TEST(HttpTransport, WrongStatesAreRefusedWith41404) {
  engine_test::Registered self;
  TunnelServer server;
  Sink sink;
  void* handle = methods().create("127.0.0.1", server.port(), "", 0, nullptr, nullptr, &sink.callbacks);
  ASSERT_NE(handle, nullptr);
  // Before the connect there is no BIO, no pending count and no callback registration. Each of the
  // three calls leaves a report.
  EXPECT_EQ(methods().get_bio(handle), nullptr);
  EXPECT_EQ(methods().get_incoming_pending(handle), -1);
  EXPECT_EQ(methods().register_incoming_callback(handle, nullptr, nullptr), 0);
  // Unregistering succeeds even with nothing registered and adds no report, which is why the count
  // below is 4 and not 5.
  EXPECT_EQ(methods().unregister_incoming_callback(handle), 1);
  sockaddr_storage local{};
  // The first connect fills in the local address. The second, on a handle already connected,
  // returns 0 and makes the fourth report.
  ASSERT_EQ(methods().connect(handle, reinterpret_cast<sockaddr*>(&local), 10000), 1);
  EXPECT_EQ(local.ss_family, AF_INET);
  EXPECT_EQ(methods().connect(handle, reinterpret_cast<sockaddr*>(&local), 10000), 0);
  const auto reports = sink.taken();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].text, "api='http_get_bio'");
  EXPECT_EQ(reports[1].text, "api='http_get_incoming_pending'");
  EXPECT_EQ(reports[2].text, "api='http_register_incoming_callback'");
  EXPECT_EQ(reports[3].code, 41404);
  EXPECT_EQ(reports[3].text, "api='http_connect'");
  methods().term(handle);
}

// An incoming callback that reads what the BIO has and counts the calls.
struct Receiver {
  BIO* bio = nullptr;
  std::atomic<int> calls{0};
  std::mutex guard;
  std::string got;
  // Runs when the transport signals incoming data, and reads at most 4096 bytes per call. The bio
  // field must be set before the callback is registered, because the first call may come at once.
  static void on_incoming(void* user, int32_t, sev_registration*, sev_context*) {
    auto* self = static_cast<Receiver*>(user);
    // Counted before the read and whatever it returns, so a feigned event with nothing to read
    // still shows.
    ++self->calls;
    char buffer[4096];
    const int n = BIO_read(self->bio, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard<std::mutex> hold(self->guard);
      self->got.append(buffer, static_cast<size_t>(n));
    }
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(guard);
    return got;
  }
};

TEST(HttpTransport, TheEventWaitCallsTheIncomingCallbackUntilAborted) {
  engine_test::Registered self;
  TunnelServer server;
  Sink sink;
  void* handle = methods().create("127.0.0.1", server.port(), nullptr, 2, nullptr, nullptr, &sink.callbacks);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(methods().connect(handle, nullptr, 10000), 1);
  const int stream = server.accept_stream();
  ASSERT_GE(stream, 0);
  Receiver receiver;
  // The caller gets the BIO only after a successful connect, and has to free it itself.
  receiver.bio = methods().get_bio(handle);
  ASSERT_NE(receiver.bio, nullptr);
  std::atomic<int32_t> waited{-1};
  // The wait blocks until it is aborted or the tunnel ends, so it needs its own thread while the
  // test sends and aborts.
  const int32_t thread = engine_test::start_thread([&] {
    waited = methods().wait_for_events(handle);
    return 0;
  });
  // Registration is tried again until it returns 1, as the other thread may be anywhere between
  // its start and the wait.
  ASSERT_TRUE(engine_test::poll_until([&] { return methods().register_incoming_callback(handle, Receiver::on_incoming, &receiver) == 1; }));
  ASSERT_EQ(::send(stream, "hello", 5, MSG_NOSIGNAL), 5);
  // The five bytes may arrive over several callbacks, so the test polls the collected text instead
  // of expecting one call.
  EXPECT_TRUE(engine_test::poll_until([&] { return receiver.text() == "hello"; }));
  // A feigned event runs the callback although nothing arrived.
  const int before = receiver.calls.load();
  EXPECT_EQ(methods().feign_incoming_event(handle), 1);
  EXPECT_TRUE(engine_test::poll_until([&] { return receiver.calls.load() > before; }));
  EXPECT_EQ(methods().abort_events_wait(handle), 1);
  // Joining comes before the BIO and the handle are released, because the waiting thread and its
  // callback use both until the wait returns.
  ASSERT_EQ(sys_thread_join(thread, nullptr, 20000), SYS_WAIT_OBTAINED);
  EXPECT_EQ(waited.load(), 1);
  BIO_free(receiver.bio);
  methods().term(handle);
  ::close(stream);
  EXPECT_TRUE(sink.taken().empty());
}

TEST(HttpTransport, ARefusedTunnelEndsTheEventWaitWith41403) {
  engine_test::Registered self;
  TunnelServer::Options options;
  options.status_line = "HTTP/1.1 407 Proxy Authentication Required";
  TunnelServer server(options);
  Sink sink;
  void* handle = methods().create("127.0.0.1", server.port(), nullptr, 0, nullptr, nullptr, &sink.callbacks);
  ASSERT_NE(handle, nullptr);
  // The connect succeeds although the server refuses the tunnel. The refusal shows only in the
  // event wait, which therefore can run on this thread without an abort.
  ASSERT_EQ(methods().connect(handle, nullptr, 10000), 1);
  Receiver receiver;
  receiver.bio = methods().get_bio(handle);
  ASSERT_EQ(methods().register_incoming_callback(handle, Receiver::on_incoming, &receiver), 1);
  EXPECT_EQ(methods().wait_for_events(handle), 1);  // returns when the tunnel has ended
  const auto reports = sink.taken();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 41403);
  // The 407 status reaches the report as the system's text for a refused connection, not as the
  // HTTP status line.
  EXPECT_EQ(reports[0].text, "err='" + std::string(strerror(ECONNREFUSED)) + "'");
  BIO_free(receiver.bio);
  methods().term(handle);
}

TEST(HttpTransport, NothingListeningFailsTheConnectWith41401) {
  engine_test::Registered self;
  int port = 0;
  {
    // The server lives only inside this block. Afterwards its port number is known, but the server
    // no longer listens on it.
    TunnelServer gone;
    port = gone.port();
  }
  Sink sink;
  void* handle = methods().create("127.0.0.1", port, nullptr, 0, nullptr, nullptr, &sink.callbacks);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(methods().connect(handle, nullptr, 10000), 0);
  const auto reports = sink.taken();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 41401);
  EXPECT_EQ(reports[0].text.find("server='127.0.0.1' port='" + std::to_string(port) + "' err="), 0u);
  methods().term(handle);
}

TEST(HttpTransport, NoteActivityCutsAnOpenInProgressShort) {
  engine_test::Registered self;
  TunnelServer::Options options;
  options.answers_before_silence = 0;  // the connect request is never answered
  TunnelServer server(options);
  Sink sink;
  void* handle = methods().create("127.0.0.1", server.port(), nullptr, 0, nullptr, nullptr, &sink.callbacks);
  ASSERT_NE(handle, nullptr);
  std::atomic<int32_t> connected{-1};
  const int32_t thread = engine_test::start_thread([&] {
    // The timeout is far longer than the join limit below, so a join that succeeds shows that the
    // connect was cut short and did not run out by itself.
    connected = methods().connect(handle, nullptr, 600000);
    return 0;
  });
  // Waits until the server has received the open request. Otherwise the activity could be noted
  // before the connect is under way.
  ASSERT_TRUE(engine_test::poll_until([&] { return !server.requests().empty(); }));
  methods().note_activity(handle);
  ASSERT_EQ(sys_thread_join(thread, nullptr, 20000), SYS_WAIT_OBTAINED);
  EXPECT_EQ(connected.load(), 0);
  const auto reports = sink.taken();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 41401);
  // An open that is cut short is reported like one that timed out: the code of a failed connect
  // with the ETIMEDOUT text.
  EXPECT_NE(reports[0].text.find(strerror(ETIMEDOUT)), std::string::npos) << reports[0].text;
  methods().term(handle);
}

}  // namespace
