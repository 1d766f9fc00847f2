// The load-balancer probe against the test transfer server's balancer: the request for direct and
// relayed items, the rewritten fallback entries, the answer refused before TLS and without a host
// match, three passes after read errors, one after other failures, and host names of 128 characters.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/svrcmd.h"
#include "engine/session/tecl_session_internal.h"
#include "tests/engine/support/SessionTestHooks.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/transfer_server/TransferServer.h"

namespace {

struct Codes {
  std::mutex mutex;
  std::vector<int32_t> codes;
};

using engine_test::log_line;

// An entry as "name: target>address ..." for comparisons.
std::vector<std::string> entries(const tecl_session* session) {
  std::vector<std::string> out;
  for (int32_t e = 0; e < session->entry_count; ++e) {
    const fallback_entry& entry = session->entries[e];
    std::string text = std::string(entry.name) + ":";
    for (int32_t i = 0; i < entry.item_count; ++i)
      text += std::string(" ") + entry.items[i].target_host + ">" + entry.items[i].connect_address;
    out.push_back(text);
  }
  return out;
}

class LoadBalancerProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_test::set_up_session_suite(); }

  void SetUp() override {
    system_ = engine_test::report_through_message_system(callbacks_, &codes_, engine_test::record_code<Codes>);
    ASSERT_NE(system_, nullptr);
    callbacks_.log = {log_line, nullptr};
    callbacks_.verbose_log = {log_line, nullptr};
    properties_ = prop_table_create();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"user", "tester"}, {"password", "secret"}, {"mode", "send"}, {"destination_dir", "/in"}, {"probelb", "yes"}})
      set(name, value);
    svrcmd_set_answer_timeout_ms(300);
  }

  void TearDown() override {
    tecl_session_destroy(session_);
    prop_table_free(properties_);
    msg_system_free(system_);
    svrcmd_set_answer_timeout_ms(0);
  }

  void set(const std::string& name, const std::string& value) { engine_test::set_property(properties_, name, value); }

  // A session over url_list, "{port}" standing for the server's port.
  void create(const TransferServer& server, std::string urls) {
    const std::string port = std::to_string(server.port());
    for (size_t at; (at = urls.find("{port}")) != std::string::npos;) urls.replace(at, 6, port);
    set("ca_certificate", server.caCertificatePem());
    set("url_list", urls);
    tecl_session_destroy(session_);
    session_ = tecl_session_create(properties_, "session", nullptr, &callbacks_, nullptr);
    ASSERT_NE(session_, nullptr);
  }

  // Whether the message system has passed the code on (waiting up to 2 s for it).
  bool reported(int32_t code) { return engine_test::code_arrives(codes_, code); }

  static std::vector<std::string> probeFirstLines(const TransferServer& server) {
    std::vector<std::string> out;
    const auto all = server.transcript().entries();
    std::vector<std::size_t> seen;
    for (const auto& e : all) {
      if (e.channel != Channel::probe || e.direction != Direction::received || e.kind != EntryKind::line) continue;
      bool first = true;
      for (std::size_t c : seen) first &= c != e.connection;
      if (!first) continue;
      seen.push_back(e.connection);
      out.push_back(e.text);
    }
    return out;
  }

  Codes codes_;
  msg_system* system_ = nullptr;
  tecl_callbacks callbacks_{};
  prop_table* properties_ = nullptr;
  tecl_session* session_ = nullptr;
};

// Direct items get the assigned server as target and address; relayed items keep their relay; every
// entry is named after the server. The request depends on the first item's kind.
TEST_F(LoadBalancerProbeTest, RewritesEveryFallbackEntry) {
  struct Case {
    const char* name;
    const char* urls;
    const char* request;
  } cases[] = {
      {"direct first", "cvtcp://localhost:{port}|cvtcp://far.localhost@127.0.0.1:{port}\ncvtcp://localhost:{port}", "serverconnect"},
      {"relayed first", "cvtcp://files7.localhost@localhost:{port}|cvtcp://localhost:{port}\ncvtcp://localhost:{port}",
       "connect files7.localhost itc high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferServerOptions options;
    options.hostName = "files7.localhost";
    TransferServer server(options);
    create(server, c.urls);
    EXPECT_EQ(LBProbe(session_), 0);
    EXPECT_EQ(probeFirstLines(server), std::vector<std::string>{c.request});
    const std::vector<std::string> got = entries(session_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "files7.localhost: files7.localhost>files7.localhost");
    if (std::string(c.name) == "direct first")
      EXPECT_EQ(got[0], "files7.localhost: files7.localhost>files7.localhost files7.localhost>127.0.0.1");
    else
      EXPECT_EQ(got[0], "files7.localhost: files7.localhost>localhost files7.localhost>files7.localhost");
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
  }
}

// The answer's host name fills the host fields whole up to 128 characters; a longer one is refused
// (60148) and the entries stay as they were.
TEST_F(LoadBalancerProbeTest, HostNamesUpTo128Characters) {
  for (size_t length : {128u, 129u}) {
    SCOPED_TRACE(length);
    const std::string host = std::string(length - 10, 'h') + ".localhost";
    TransferServerOptions options;
    options.injections.push_back({Channel::probe, "{", -1, "{ \"hostinfo\" : { \"hostname\" : \"" + host + "\" } }\n",
                                  Injection::When::instead});
    TransferServer server(options);
    create(server, "cvtcp://localhost:{port}");
    EXPECT_EQ(LBProbe(session_), 0);
    const std::string expected = length == 128 ? host + ": " + host + ">" + host : "localhost: localhost>localhost";
    EXPECT_EQ(entries(session_), std::vector<std::string>{expected});
    if (length > 128) {
      EXPECT_TRUE(reported(60148));
    }
  }
}

// Answers that are not believed: plain text before any TLS switch (then the time-out, 63), a server
// whose certificate does not name the target even with certificatevalidate "no" (15), an answer
// without a usable host name (63). None of them earns a second pass, and the entries stay.
TEST_F(LoadBalancerProbeTest, AnswersThatAreRefused) {
  struct Case {
    const char* name;
    const char* urls;
    std::string on_line;
    std::string bytes;
    int32_t result;
  } cases[] = {
      {"plain answer", "cvtcp://localhost:{port}", "serverconnect",
       "{ \"hostinfo\" : { \"hostname\" : \"evil.localhost\" } }\n", 63},
      {"no host match", "cvtcp://127.0.0.1:{port}", "", "", 15},
      {"another member first", "cvtcp://localhost:{port}", "{",
       "{ \"other\" : 1, \"hostinfo\" : { \"port\" : 5, \"hostname\" : \"x.localhost\" } }\n", 63},
      {"not JSON", "cvtcp://localhost:{port}", "{", "hostname x.localhost\n", 63},
  };
  set("certificatevalidate", "no");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferServerOptions options;
    if (!c.on_line.empty()) options.injections.push_back({Channel::unknown, c.on_line, -1, c.bytes, Injection::When::instead});
    TransferServer server(options);
    create(server, c.urls);
    const std::vector<std::string> before = entries(session_);
    EXPECT_EQ(LBProbe(session_), c.result);
    EXPECT_EQ(entries(session_), before);
    EXPECT_EQ(probeFirstLines(server).size(), 1u);
  }
}

// A connection that ends before any answer is a read error (38): three passes over the items.
TEST_F(LoadBalancerProbeTest, ReadErrorsGetThreePasses) {
  TransferServerOptions options;
  for (std::size_t k = 0; k < 3; ++k) {
    LinkFault fault;
    fault.channel = Channel::probe;
    fault.occurrence = k;
    fault.dropAfterSent = 0;
    options.faults.push_back(fault);
  }
  TransferServer server(options);
  create(server, "cvtcp://localhost:{port}");
  EXPECT_EQ(LBProbe(session_), 38);
  EXPECT_EQ(probeFirstLines(server), (std::vector<std::string>(3, "serverconnect")));
  EXPECT_EQ(entries(session_), std::vector<std::string>{"localhost: localhost>localhost"});
  EXPECT_EQ(LBProbe(nullptr), 63);
}

}  // namespace
