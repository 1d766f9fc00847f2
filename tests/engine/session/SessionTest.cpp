// The engine session: creation's property checks and their catalog codes, the fallback entries of
// url_list and agent_list with their pruning, connection attempts against the test transfer server
// (winner, refused port, wrong CA, silent listener on a fast clock, no entry left), and the
// notifications thread's order and delivery rules.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_clock.h"
#include "engine/session/tecl_session_internal.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/transfer_server/TransferServer.h"

namespace {

using engine_test::kPropertyPrefix;

// Collects what the engine hands to its callbacks. The callbacks may run on the engine's own
// threads, so they append under `mutex`. report pushes one element to `codes`, `levels` and
// `arguments` each time, so equal indexes belong to the same report for as long as a test does not
// clear only some of the three.
struct Recorder {
  std::mutex mutex;
  std::vector<int32_t> codes;
  std::vector<int32_t> levels;
  std::vector<std::string> arguments;
  std::vector<std::string> logs;
  // Holds the types in delivery order. `notified_text` and `fallbacks` grow only for the types
  // that carry such a payload, so their indexes do not match this vector's.
  std::vector<int32_t> notified;
  std::vector<std::string> notified_text;
  std::vector<std::pair<int32_t, int32_t>> fallbacks;  // kind, previous kind

  // Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold it.
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : logs)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// log_line is registered with a null user pointer and finds its recorder here instead. SetUp
// points it at the fixture's recorder before a session can be created.
Recorder* current = nullptr;

// Formats the variable arguments into text such as server='localhost', which the tests compare as
// a whole. A null format is stored as an empty string, so the vectors still grow together, and
// vsnprintf cuts longer text at 1023 characters plus the terminator.
int report(void* user, int32_t code, int32_t level, const char*, const char*, const char* format, ...) {
  auto* recorder = static_cast<Recorder*>(user);
  char text[1024] = "";
  if (format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
  }
  std::lock_guard<std::mutex> lock(recorder->mutex);
  recorder->codes.push_back(code);
  recorder->levels.push_back(level);
  recorder->arguments.emplace_back(text);
  return 0;
}

// Serves both the normal and the verbose log, so Recorder::logged searches the two mixed together
// in order of arrival. Formatting is done before the lock is taken, which keeps the locked part
// down to the append.
int log_line(void*, const char* format, ...) {
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(current->mutex);
  current->logs.emplace_back(text);
  return 0;
}

// Runs as the client's notification function. The payload's form depends on the type, so it is
// cast only for the types listed here; a session status, for example, can be a plain number
// carried in the pointer and must not be dereferenced. Text and fallback kinds are copied, so
// nothing recorded points into the payload.
void on_notify(notify_client_record* record, int32_t type, void* payload) {
  auto* recorder = static_cast<Recorder*>(record->client);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  recorder->notified.push_back(type);
  if (type == NOTIFY_PRE_FILE || type == NOTIFY_FILE_NAME_COLLISION)
    recorder->notified_text.emplace_back(static_cast<const char*>(payload));
  if (type == NOTIFY_PROTOCOL_FALLBACK) {
    const auto* fallback = static_cast<const notify_fallback_payload*>(payload);
    recorder->fallbacks.emplace_back(fallback->kind, fallback->previous_kind);
  }
}

// Gives each test a property table that is complete for a sending session, so a test changes only
// the property it is about. The session keeps the address of `client_`, which is why TearDown
// destroys the session while the fixture's members still exist.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_test::set_up_session_suite(); }

  void SetUp() override {
    current = &recorder_;
    callbacks_ = {};
    callbacks_.event_reporter = {report, &recorder_};
    callbacks_.log = {log_line, nullptr};
    callbacks_.verbose_log = {log_line, nullptr};
    client_ = {&recorder_, on_notify};
    properties_ = prop_table_create();
    set("user", "tester");
    set("password", "secret");
    set("mode", "send");
    set("agent_list", "localhost");
    set("transport", "tcp");
    // The environment belongs to the whole process, so a limit left by the shell or by an earlier
    // test would otherwise reach the sessions created here.
    unsetenv("TECL_MANIFEST_FLUSH_LIMIT");
  }

  // Also runs when no session was made, with `session_` null. The pointer is not reset here, so
  // code that calls TearDown by hand has to go through create() before the next TearDown.
  void TearDown() override {
    tecl_session_destroy(session_);
    prop_table_free(properties_);
    // The clock setting is not tied to one session, so a test that installed its own clock would
    // otherwise pass it on to the tests after it.
    session_set_clock(nullptr);
    unsetenv("TECL_MANIFEST_FLUSH_LIMIT");
  }

  void set(const std::string& name, const std::string& value) { engine_test::set_property(properties_, name, value); }
  void unset(const std::string& name) { prop_remove(properties_, (kPropertyPrefix + name).c_str()); }
  const char* get(const std::string& name) { return prop_get(properties_, (kPropertyPrefix + name).c_str()); }

  // Overwrites `session_` without destroying what it held, so a test that makes a second session
  // must first destroy the earlier one. The result is null when creation fails, and TearDown then
  // has no session to release.
  tecl_session* create() {
    session_ = tecl_session_create(properties_, "session", nullptr, &callbacks_, &client_);
    return session_;
  }

  bool reported(int32_t code) { return engine_test::has_code(recorder_, code); }

  Recorder recorder_;
  tecl_callbacks callbacks_{};
  notify_client_record client_{};
  prop_table* properties_ = nullptr;
  tecl_session* session_ = nullptr;
};

// Each property error: its catalog code, and whether the session is made.
TEST_F(SessionTest, CreationChecksEveryProperty) {
  struct Case {
    const char* name;
    const char* value;  // null removes the property
    int32_t code;       // 0: nothing reported
    int32_t level;
    bool made;
  };
  // With 128 characters this name is too long for an agent_list entry and gives 9022.
  const std::string long_name(128, 'a');
  // In these rows level 0 goes with a refused session and level 1 with a session that is made in
  // spite of the report. Where the code is 0 the level is not looked at: "||" is refused without
  // any report, while "STRONG" is accepted, which shows that the case of the value does not
  // matter.
  const Case cases[] = {
      {"user", nullptr, 41109, 0, false},
      {"password", nullptr, 41109, 0, false},
      {"agent_list", nullptr, 41101, 0, false},
      {"transport", nullptr, 41101, 0, false},
      {"transport", "sctp", 9021, 0, false},
      {"agent_list", long_name.c_str(), 9022, 0, false},
      {"url_list", "cvtcp://host:0", 9023, 0, false},
      {"url_list", "ftp://host", 9023, 0, false},
      {"url_list", "||", 0, 0, false},
      {"mode", nullptr, 41105, 0, false},
      {"mode", "sideways", 41105, 0, false},
      {"encrypt", "STRONG", 0, 0, true},
      {"encrypt", "strongest", 41106, 0, false},
      {"encrypt", "unsign", 41106, 0, false},
      {"retries", "-1", 41125, 1, true},
      {"retries", "many", 41125, 1, true},
      {"bandwidth_throttle", "-5", 60102, 1, true},
      {"ca_certificate", "not a certificate", 41102, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value != nullptr ? c.value : "(none)"));
    // Each row gets a fresh property table, so the bad value of the row before cannot cause this
    // row's result. The codes and levels are cleared by hand because the recorder lives as long as
    // the fixture.
    TearDown();
    recorder_.codes.clear();
    recorder_.levels.clear();
    SetUp();
    if (c.value == nullptr)
      unset(c.name);
    else
      set(c.name, c.value);
    EXPECT_EQ(create() != nullptr, c.made);
    if (c.code != 0) {
      ASSERT_TRUE(reported(c.code));
      // Reads the last report's level, so the expected code should also be the last one the
      // creation reports.
      EXPECT_EQ(recorder_.levels.back(), c.level);
    } else {
      EXPECT_TRUE(recorder_.codes.empty());
    }
    // Both bad values, "-1" and "many", end as 0 retries, not as the 4 that a session gets when
    // the property is absent.
    if (std::string(c.name) == "retries") {
      EXPECT_EQ(session_->retries, 0);
    }
  }
}

TEST_F(SessionTest, ReceivingSessionNeedsDestinationAndSendingGetsRoot) {
  set("mode", "receive");
  // A null result leaves nothing to destroy, so create() can be called again straight away on the
  // same table.
  EXPECT_EQ(create(), nullptr);
  EXPECT_TRUE(reported(41132));
  set("mode", "send");
  ASSERT_NE(create(), nullptr);
  // The root is read back from the caller's own table: creation writes the default into
  // `properties_`. The 4 retries and the 15 for the connect timeout are likewise defaults, as the
  // fixture sets neither property.
  EXPECT_STREQ(get("destination_dir"), "/");
  EXPECT_EQ(session_->retries, 4);
  EXPECT_EQ(session_->connect_timeout, 15);
}

TEST_F(SessionTest, ReceivingSessionCreatesItsDestinationOrWritesNowhere) {
  char folder[] = "/tmp/session-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Neither "a" nor "a/b" exists yet, so creation has to make both levels, not just the last one.
  const std::string target = std::string(folder) + "/a/b";
  set("mode", "receive");
  set("destination_dir", target);
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(access(target.c_str(), F_OK), 0);
  EXPECT_EQ(session_->null_destination, 0);
  // Destroyed and set to null by hand, because the next create() would otherwise lose the first
  // session, and a failed assertion would let TearDown destroy it twice.
  tecl_session_destroy(session_);
  session_ = nullptr;
  set("destination_dir", "/dev/null");
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(session_->null_destination, 1);
  std::system((std::string("rm -rf ") + folder).c_str());
}

TEST_F(SessionTest, ManifestFlushLimitIsClampedAndWrittenBack) {
  const struct {
    const char* text;
    uint32_t limit;
  } cases[] = {{"2000", 1000}, {"0", 0}, {"many", 50}, {"77", 77}, {nullptr, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    tecl_session_destroy(session_);
    session_ = nullptr;
    if (c.text != nullptr)
      setenv("TECL_MANIFEST_FLUSH_LIMIT", c.text, 1);
    else
      unsetenv("TECL_MANIFEST_FLUSH_LIMIT");
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(session_->manifest_flush_limit, c.limit);
    EXPECT_EQ(std::string(get("manifest.flush_limit")), std::to_string(c.limit));
  }
}

TEST_F(SessionTest, SmallHelpers) {
  EXPECT_STREQ(session_state_name(4), "waiting slave agent completion");
  EXPECT_STREQ(session_state_name(5), "unknown");
  // path_prepend_dir changes this buffer in place, so each call starts from what the one before
  // left.
  char name[1024] = "file";
  EXPECT_STREQ(path_prepend_dir("dir", name), "dir/file");
  EXPECT_STREQ(path_prepend_dir("", name), "dir/file");
  // The result would need 1020 characters, a slash, the 8 of "dir/file" and a terminator, 1030
  // bytes in all. That does not fit the 1024 bytes of `name`, so the name must stay as it is
  // instead of being cut.
  const std::string long_dir(1020, 'd');
  EXPECT_STREQ(path_prepend_dir(long_dir.c_str(), name), "dir/file");
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(session_get_itc_property(session_, (kPropertyPrefix + "user").c_str()), nullptr);  // no parameters yet
  EXPECT_EQ(tecl_session_get_client_context(session_), &client_);
  EXPECT_EQ(tecl_session_get_client_context(nullptr), nullptr);
}

TEST_F(SessionTest, ConnectTimeoutSetter) {
  ASSERT_NE(create(), nullptr);
  // All four values go to the same session, which starts at 15. Neither 5 nor 0 changes that, -7
  // is stored as -1, and 40 is stored as given.
  for (auto [given, stored] : {std::pair{5, 15}, {0, 15}, {-7, -1}, {40, 40}}) {
    tecl_session_set_connect_timeout(session_, given);
    EXPECT_EQ(session_->connect_timeout, stored);
  }
}

// url_list and agent_list into fallback entries, then allow_udp and allow_http.
TEST_F(SessionTest, FallbackEntriesAndPruning) {
  struct Item {
    const char* target;
    const char* address;
    int32_t port;
  };
  struct Entry {
    int32_t kind;
    const char* name;
    std::vector<Item> items;
  };
  struct Case {
    const char* url_list;  // null: transport and agent_list
    const char* transport;
    bool allow_udp, allow_http;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"cvtcp://A:1234|cvtcp://B@C", nullptr, false, false,
       {{FALLBACK_KIND_TCP, "a b", {{"a", "a", 1234}, {"b", "c", 49221}}}}},
      {"cvtcp://x|cvtcp://y|cvtcp://z", nullptr, false, false,
       {{FALLBACK_KIND_TCP, "x y z", {{"x", "x", 49221}, {"y", "y", 49221}, {"z", "z", 49221}}}}},
      {"cvtcp://one\r\n\ncvtcp://two:5\n", nullptr, false, false,
       {{FALLBACK_KIND_TCP, "one", {{"one", "one", 49221}}}, {FALLBACK_KIND_TCP, "two", {{"two", "two", 5}}}}},
      {"http://web", nullptr, false, true, {{FALLBACK_KIND_HTTP, "web", {{"web", "web", 80}}}}},
      {"http://web", nullptr, false, false, {{FALLBACK_KIND_TCP, "web", {{"web", "web", 49221}}}}},
      {"http://web\ncvtcp://t", nullptr, false, false, {{FALLBACK_KIND_TCP, "t", {{"t", "t", 49221}}}}},
      {"cvwan://u\ncvtcp://t", nullptr, true, false,
       {{FALLBACK_KIND_UDP, "u", {{"u", "u", 49221}}}, {FALLBACK_KIND_TCP, "t", {{"t", "t", 49221}}}}},
      {"cvwan://u", nullptr, false, false, {{FALLBACK_KIND_TCP, "u", {{"u", "u", 49221}}}}},
      {nullptr, "UDP_THEN_TCP", true, false,
       {{FALLBACK_KIND_UDP, "localhost", {{"localhost", "localhost", 49221}}},
        {FALLBACK_KIND_TCP, "localhost", {{"localhost", "localhost", 49221}}}}},
      {nullptr, "udp_then_tcp", false, false, {{FALLBACK_KIND_TCP, "localhost", {{"localhost", "localhost", 49221}}}}},
      {"|", nullptr, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_list != nullptr ? c.url_list : c.transport);
    tecl_session_destroy(session_);
    session_ = nullptr;
    // The table is shared by all rows, so the url_list of the row before must go or it would take
    // the place of transport and agent_list. A transport set by an earlier row does stay, which
    // has no effect on rows that have a url_list.
    unset("url_list");
    if (c.url_list != nullptr) set("url_list", c.url_list);
    if (c.transport != nullptr) set("transport", c.transport);
    set("allow_udp", c.allow_udp ? "yes" : "no");
    set("allow_http", c.allow_http ? "YES" : "no");
    // With no usable entry the creation itself must fail. `session_` is then null, which the
    // destroy call of a following row or of TearDown receives.
    if (c.entries.empty()) {
      EXPECT_EQ(create(), nullptr);
      continue;
    }
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(session_->entry_count, static_cast<int32_t>(c.entries.size()));
    for (size_t e = 0; e < c.entries.size(); ++e) {
      const fallback_entry& entry = session_->entries[e];
      EXPECT_EQ(entry.kind, c.entries[e].kind);
      EXPECT_STREQ(entry.name, c.entries[e].name);
      ASSERT_EQ(entry.item_count, static_cast<int32_t>(c.entries[e].items.size()));
      for (size_t i = 0; i < c.entries[e].items.size(); ++i) {
        EXPECT_STREQ(entry.items[i].target_host, c.entries[e].items[i].target);
        EXPECT_STREQ(entry.items[i].connect_address, c.entries[e].items[i].address);
        EXPECT_EQ(entry.items[i].port, c.entries[e].items[i].port);
        // Each item points back to its entry. The pointer must name the entry's final place in the
        // array, also when pruning has removed one before it, as in the row where "t" moves up
        // after "web" is dropped.
        EXPECT_EQ(entry.items[i].entry, &entry);
      }
    }
  }
}

// A listener that accepts (through the kernel's backlog) and never says a word.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, and getsockname below reads back
    // which. Fixed port numbers could collide between tests running at the same time.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 8);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd); }
};

uint16_t free_port() {
  SilentListener listener;
  return listener.port;  // closed again: connecting to it is refused
}

std::atomic<int64_t> fast_start{0};
// Returns the real time at `fast_start` and runs 200 times as fast from there, so `fast_start` has
// to be set before the clock is installed. It is atomic because threads of the session may read
// the clock too.
int64_t fast_clock() {
  int64_t now = 0;
  time_monotonic_us(&now);
  return fast_start + (now - fast_start) * 200;  // 15 s pass in 75 ms
}

class SessionRunTest : public SessionTest {
 protected:
  void trust(const TransferServer& server) { set("ca_certificate", server.caCertificatePem()); }
  // Hands over a copy, so `properties_` remains a separate table that TearDown can free. A test
  // that makes several attempts with one parameter table calls tecl_session_run directly.
  int32_t run() { return tecl_session_run(session_, prop_table_copy(properties_)); }
  // Returns a copy made under the lock, so the caller can compare it while more notifications
  // arrive.
  std::vector<int32_t> notified() {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.notified;
  }
  // Waits at most 500 times 10 ms, about 5 seconds, and returns either way. A missing notification
  // therefore shows up in the caller's comparison and not here.
  void wait_notifications(size_t count) {
    for (int i = 0; i < 500 && notified().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST_F(SessionRunTest, LogsOnAndNotifiesInOrder) {
  TransferServer server;
  trust(server);
  set("url_list", "cvtcp://localhost:" + std::to_string(server.port()));
  ASSERT_NE(create(), nullptr);
  prop_table* parameters = prop_table_copy(properties_);
  ASSERT_EQ(tecl_session_run(session_, parameters), TECL_RUN_LOGGED_ON);
  EXPECT_NE(session_->control_channel, nullptr);
  EXPECT_STREQ(session_->server_address, "localhost");
  // Notifications are delivered on a thread of their own, so the run can return before they have
  // arrived. The comparison below is exact, in both order and number.
  wait_notifications(3);
  EXPECT_EQ(notified(), (std::vector<int32_t>{NOTIFY_SESSION_STATUS, NOTIFY_PROTOCOL_FALLBACK, NOTIFY_PROTOCOL_CONNECTION}));
  EXPECT_EQ(server.itcParameters().size(), 1u);
}

// A listener that holds its one connection for `delay` before relaying it to the server, so that
// the server's TLS reply comes late through it. Records when the engine closed its end.
class DelayedRelay {
 public:
  DelayedRelay(uint16_t target, std::chrono::milliseconds delay) : listener_(), target_(target), delay_(delay) {
    // The thread starts in the constructor's body, when every member that serve() uses has been
    // initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~DelayedRelay() {
    // If the engine never connected, serve() is still blocked in accept, and shutting the listener
    // down wakes it with an error. The join must come before the members are destroyed, because
    // the thread uses them until it ends.
    shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return listener_.port; }
  bool engine_closed() const { return engine_closed_; }

 private:
  // Works in two phases on a single connection: first it holds the engine's bytes back for the
  // delay, then it copies data both ways until one side ends or nothing moves for 10 seconds.
  // `engine_closed_` is set only when the engine's side ends, not when the server closes or the
  // wait runs out.
  void serve() {
    const int client = accept(listener_.fd, nullptr, nullptr);
    if (client < 0) return;
    // The engine's first line waits here; an end of file from the engine ends the relay at once.
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (std::chrono::steady_clock::now() < until) {
      // POLLRDHUP reports that the engine has closed its end even while its first bytes are still
      // unread. A recv here would take those bytes away from the later relay, so the data stays in
      // the kernel's buffer.
      pollfd hang_up{client, POLLRDHUP, 0};
      if (poll(&hang_up, 1, 0) > 0 && (hang_up.revents & (POLLRDHUP | POLLHUP)) != 0) {
        engine_closed_ = true;
        close(client);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // Index 0 is the engine and index 1 the server, so what is read from k goes to 1 - k.
      pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[16384];
      for (bool open = true; open && poll(both, 2, 10000) > 0;) {
        for (int k = 0; k < 2 && open; ++k) {
          // The sockets are blocking, so a recv on the side that has nothing to say would stop the
          // relay in both directions.
          if (both[k].revents == 0) continue;
          const ssize_t got = recv(both[k].fd, buffer, sizeof buffer, 0);
          if (got <= 0) {
            if (k == 0) engine_closed_ = true;
            open = false;
          } else {
            // Without MSG_NOSIGNAL, a send to a side that has already closed would raise SIGPIPE
            // and end the whole test process.
            send(both[1 - k].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
          }
        }
      }
    }
    close(server);
    close(client);
  }

  SilentListener listener_;
  uint16_t target_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> engine_closed_{false};
  std::thread thread_;
};

TEST_F(SessionRunTest, FirstListenerToConnectWinsAndTheOtherIsClosedAtCleanUp) {
  TransferServer server;
  DelayedRelay slow(server.port(), std::chrono::milliseconds(5000));
  trust(server);
  set("url_list", "cvtcp://localhost@127.0.0.1:" + std::to_string(slow.port()) + "|cvtcp://localhost:" +
                      std::to_string(server.port()));
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(run(), TECL_RUN_LOGGED_ON);
  // Both items belong to one entry and are tried side by side. Item 1 reaches the server directly
  // and wins, while item 0 is still waiting for a reply that the relay holds back for 5 seconds.
  EXPECT_EQ(session_->current_entry->winner, 1);
  EXPECT_EQ(session_->current_entry->items[0].status, ADDRESS_IN_PROGRESS);
  EXPECT_TRUE(recorder_.logged("The control channel direct connection to 'localhost:"));
  const auto begin = std::chrono::steady_clock::now();
  tecl_session_destroy(session_);
  session_ = nullptr;
  // The bound lies below the relay's 5 second delay, so a clean-up that waited for the slow TLS
  // reply would normally exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));  // cut short, not waited out
  EXPECT_TRUE(recorder_.logged("The wait for the termination of the localhost connector thread is complete"));
  // The relay looks for the hang-up only every 20 ms, on its own thread, so the flag can come a
  // little after the destroy call has returned. The loop allows it about 2 seconds.
  for (int i = 0; i < 200 && !slow.engine_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(slow.engine_closed());
}

TEST_F(SessionRunTest, SilentListenerTimesOut) {
  SilentListener silent;
  // This server is not in the url_list and gets no connection; it only supplies a valid CA
  // certificate for the session.
  TransferServer server;
  trust(server);
  set("url_list", "cvtcp://localhost@127.0.0.1:" + std::to_string(silent.port));
  time_monotonic_us(reinterpret_cast<int64_t*>(&fast_start));
  // Installed before the session is created. TearDown puts the normal clock back.
  session_set_clock(fast_clock);
  ASSERT_NE(create(), nullptr);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), TECL_RUN_NEXT_ENTRY);
  // Measured on the real clock: the limit of 10 seconds is less than the session's default timeout
  // of 15, so the test fails if the engine waits by real time.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(reported(41135));
  // Held until the end of the test body and released before TearDown, where destroying the session
  // can log and log_line needs the same mutex.
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  bool named = false;
  for (size_t k = 0; k < recorder_.codes.size(); ++k)
    if (recorder_.codes[k] == 41135) named = recorder_.arguments[k] == "server='localhost'";
  EXPECT_TRUE(named);
}

TEST_F(SessionRunTest, RefusedWrongCaAndNoEntryLeft) {
  TransferServer server;
  // Only its CA certificate is used. The session trusts this one while it connects to `server`, so
  // the TLS check of the second entry must fail.
  TransferServer other;
  set("ca_certificate", other.caCertificatePem());
  set("url_list", "cvtcp://localhost:" + std::to_string(free_port()) + "\ncvtcp://localhost:" +
                      std::to_string(server.port()));
  ASSERT_NE(create(), nullptr);
  prop_table* parameters = prop_table_copy(properties_);
  // Each call uses up one entry: the refused port gives the next entry, the certificate failure
  // ends in TECL_RUN_FAILED, and the third call finds the list used up.
  EXPECT_EQ(tecl_session_run(session_, parameters), TECL_RUN_NEXT_ENTRY);  // refused
  EXPECT_EQ(tecl_session_run(session_, parameters), TECL_RUN_FAILED);      // wrong CA
  EXPECT_EQ(tecl_session_run(session_, parameters), TECL_RUN_NO_ENTRY);
  EXPECT_EQ(session_->terminating, 1);
  wait_notifications(3);
  const std::vector<int32_t> types = notified();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], NOTIFY_SESSION_STATUS);
  EXPECT_EQ(types[1], NOTIFY_PROTOCOL_FALLBACK);
  EXPECT_EQ(types[2], NOTIFY_PROTOCOL_FALLBACK);
  {
    // The inner block frees the mutex before the session is called again, because a log line from
    // those calls would lock it once more. The pairs show that the first attempt has 0 as its
    // previous kind and that the second goes from kind 1 to kind 1, both entries being cvtcp.
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    EXPECT_EQ(recorder_.fallbacks, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {1, 1}}));
  }
  // Answers now because the runs have given the session its parameters; before a run the same call
  // returns null. The string is an allocated copy that the caller frees.
  char* user = session_get_itc_property(session_, (kPropertyPrefix + "user").c_str());
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "tester");
  free(user);
  // File operations are taken only while the session is idle.
  tecl_file_ops replacement{};
  // `replacement` is value-initialised, so its open function is null. Had the session taken it,
  // `file_ops.open` would be null as well.
  tecl_session_set_file_ops(session_, &replacement);
  EXPECT_NE(session_->file_ops.open, nullptr);
}

// An entry without address items starts no connector thread: 41134, the next entry, and the session
// is not left terminating.
TEST_F(SessionRunTest, EntryWithoutItemsLeavesTheSessionUsable) {
  set("url_list", "|\ncvtcp://localhost:1");
  // Creation succeeds here because the second entry has an item, whereas "|" alone is refused. The
  // single run below takes the first, empty entry, so port 1 is not tried.
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(run(), TECL_RUN_NEXT_ENTRY);
  EXPECT_TRUE(reported(41134));
  EXPECT_EQ(session_->terminating, 0);
}

// A bad HTTP proxy port fails that item (41143), so the attempt ends with the next entry.
TEST_F(SessionRunTest, BadHttpProxyPortFailsTheItem) {
  // 0 and 65536 lie just outside the valid ports 1 to 65535, "x" is no number, and null leaves the
  // property out, which the report shows as port='null'.
  const char* ports[] = {"0", "65536", "x", nullptr};
  for (const char* port : ports) {
    SCOPED_TRACE(port != nullptr ? port : "(none)");
    tecl_session_destroy(session_);
    session_ = nullptr;
    // Cleared so that the 41143 of the round before cannot satisfy this round's check.
    recorder_.codes.clear();
    recorder_.arguments.clear();
    set("url_list", "http://localhost:1");
    set("allow_http", "yes");
    set("http.proxy_host", "proxy.example");
    // The table is kept between rounds, so without this the last round would still see "x" and not
    // a missing port.
    unset("http.proxy_port");
    if (port != nullptr) set("http.proxy_port", port);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(run(), TECL_RUN_NEXT_ENTRY);
    ASSERT_TRUE(reported(41143));
    EXPECT_EQ(recorder_.arguments.back(), std::string("port='") + (port != nullptr ? port : "null") + "'");
  }
}

// Separates what the context's internal handler receives from what the client's function receives,
// since the two do not get the same types.
struct NotifySink {
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> handled;  // type, sequence
  std::vector<int32_t> client;
};
// The two recording functions find their sink here and ignore their other arguments. It points to
// a local of the running test, so the context has to be freed before that test returns.
NotifySink* sink = nullptr;

void record_handler(notify_context*, tecl_session*, void*, int32_t type, int32_t sequence) {
  std::lock_guard<std::mutex> lock(sink->mutex);
  sink->handled.emplace_back(type, sequence);
}
void record_client(notify_client_record*, int32_t type, void*) {
  std::lock_guard<std::mutex> lock(sink->mutex);
  sink->client.push_back(type);
}

// Payload text has to be on the heap because the context frees it; a string literal passed
// directly would be freed too.
char* text(const char* value) { return strdup(value); }

TEST(NotifyContextTest, DeliversInOrderAndKeepsTypeFiveInternal) {
  sys_thread_register();
  NotifySink recorded;
  sink = &recorded;
  notify_client_record client{nullptr, record_client};
  tecl_callbacks callbacks{};
  notify_context* context = notify_context_create(&client, &callbacks, record_handler);
  ASSERT_NE(context, nullptr);
  // The 2 travels in the pointer itself, so there is nothing to free for this type, unlike the
  // payloads posted below.
  EXPECT_EQ(notify_post(context, nullptr, reinterpret_cast<void*>(2), NOTIFY_SESSION_STATUS), 1);
  EXPECT_EQ(notify_post(context, nullptr, text("/a/file"), NOTIFY_PRE_FILE), 1);
  EXPECT_EQ(notify_post(context, nullptr, text("<xml/>"), NOTIFY_REMOTE_COMMAND), 1);
  EXPECT_EQ(notify_post(context, nullptr, text("renamed"), NOTIFY_FILE_NAME_COLLISION), 1);
  EXPECT_EQ(notify_post(context, nullptr, calloc(1, sizeof(notify_connection_payload)), NOTIFY_PROTOCOL_CONNECTION), 1);
  // Waits up to 2.5 seconds for delivery, and does so before the free, which drops whatever is
  // still queued.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(recorded.mutex);
      if (recorded.client.size() == 4 && recorded.handled.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  notify_context_free(context);
  EXPECT_EQ(recorded.client, (std::vector<int32_t>{0, 6, 9, 8}));
  // The sequence counts every post from 0, whoever receives it. The remote command, type 5, was
  // posted third and so has sequence 2; it reaches the handler but is missing from the client's
  // list. The connection was posted fifth and has sequence 4.
  EXPECT_EQ(recorded.handled, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {5, 2}, {8, 4}}));
  EXPECT_STREQ(notify_type_name(10), "unknown");
}

// Undelivered notifications are purged at free (their payloads freed: ASan would see a leak), and a
// client record without a function receives nothing.
TEST(NotifyContextTest, FreeDropsWhatIsQueued) {
  sys_thread_register();
  NotifySink recorded;
  sink = &recorded;
  notify_client_record client{nullptr, nullptr};
  tecl_callbacks callbacks{};
  notify_context* context = notify_context_create(&client, &callbacks, nullptr);
  ASSERT_NE(context, nullptr);
  // There is no wait between these posts and the free, so the free can meet notifications that are
  // still queued. Each post gets its own allocation, which makes every payload that is not
  // released visible as a leak.
  for (int k = 0; k < 20; ++k) notify_post(context, nullptr, text("queued"), NOTIFY_PRE_FILE);
  notify_context_free(context);
  EXPECT_TRUE(recorded.client.empty());
}

}  // namespace
