// The engine's name resolver and its NetBIOS last resort: literal addresses without a lookup, retries
// of "try again", the designed error numbers, and NetBIOS answers taken only from the queried hosts
// (a responder of the test's own on the loopback interface).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/net_netbios.h"
#include "engine/platform/net_resolve.h"
#include "engine/platform/net_resolver.h"
#include "engine/platform/sys_thread.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/engine/support/FakeResolver.h"

namespace {

using engine_test::FakeResolver;

// The buffer starts zeroed, so if nothing is written to it the result is an empty string and not
// stray bytes.
std::string text_of(const net_address_slot& slot) {
  char text[NET_ADDRESS_TEXT_SIZE] = {};
  net_sockaddr_text(reinterpret_cast<const sockaddr*>(&slot), text);
  return text;
}

// The port sits in a family-specific structure in network byte order. A family other than AF_INET
// is read as IPv6.
int port_of(const net_address_slot& slot) {
  return slot.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&slot)->sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6*>(&slot)->sin6_port);
}

// To be called right after the failing call, before another one can record a socket error of its
// own.
int32_t last_socket_error() { return err_number(err_get_last(ERR_KIND_SOCKET)); }

class Resolver : public ::testing::Test {
 protected:
  // The thread registers first, then the host list is set up. NetBIOS starts switched off, so a
  // test that wants the fallback has to turn it on.
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    ASSERT_EQ(net_host_list_init(), 1);
    set_netbios(0);
  }
  // The lookup setting lives outside the fixture object, so it is reset here and does not carry
  // over into the next test.
  void TearDown() override {
    set_netbios(0);
    net_host_list_term();
  }
  static void set_netbios(int32_t on) {
    const net_lookup_settings settings{on, 0};
    net_set_lookup_settings(&settings);
  }
  FakeResolver resolver_;
};

// The returned number counts filled slots, and the requested port is written into the slot for
// either family. The call counter at the end proves that getaddrinfo was not asked.
TEST_F(Resolver, LiteralAddressesResolveWithoutALookup) {
  net_address_slot slots[4];
  ASSERT_EQ(net_resolve("127.0.0.1", 0, 2222, 1, 3, 0, slots, 4), 1);
  EXPECT_EQ(text_of(slots[0]), "127.0.0.1");
  EXPECT_EQ(port_of(slots[0]), 2222);
  ASSERT_EQ(net_resolve("::1", 0, 80, 2, 3, 0, slots, 4), 1);
  EXPECT_EQ(slots[0].ss_family, AF_INET6);
  EXPECT_EQ(text_of(slots[0]), "::1");
  EXPECT_EQ(port_of(slots[0]), 80);
  EXPECT_EQ(resolver_.getaddrinfo_calls, 0);
}

TEST_F(Resolver, NamesFillTheSlotsInAnswerOrderUpToTheCount) {
  resolver_.forward["multi.example"] = {"192.0.2.1", "2001:db8::7", "192.0.2.3"};
  net_address_slot slots[2];
  // Three answers meet two slots: the result is 2, the third address is dropped, and the IPv6
  // address keeps its place instead of being sorted by family.
  ASSERT_EQ(net_resolve("multi.example", 0, 443, 1, 0, 0, slots, 2), 2);
  EXPECT_EQ(text_of(slots[0]), "192.0.2.1");
  EXPECT_EQ(text_of(slots[1]), "2001:db8::7");
  EXPECT_EQ(port_of(slots[1]), 443);
}

TEST_F(Resolver, TryAgainIsAskedAgainAtMostRetriesPlusOneTimes) {
  resolver_.error = EAI_AGAIN;
  net_address_slot slot;
  EXPECT_EQ(net_resolve("busy.example", 0, 1, 1, 4, 0, &slot, 1), 0);
  // The fifth argument is the number of retries, so 4 retries make 5 calls.
  EXPECT_EQ(resolver_.getaddrinfo_calls, 5);
  EXPECT_EQ(last_socket_error(), 11002);

  // The fake keeps counting across calls, so the counter is cleared before the second half. An
  // unknown name is a final answer and is asked once, in spite of the 4 retries.
  resolver_.getaddrinfo_calls = 0;
  resolver_.error = EAI_NONAME;
  EXPECT_EQ(net_resolve("missing.example", 0, 1, 1, 4, 0, &slot, 1), 0);
  EXPECT_EQ(resolver_.getaddrinfo_calls, 1);
}

// net_resolve and net_canonical_name must translate getaddrinfo failures alike. Several codes
// share a number: EAI_SERVICE, EAI_BADFLAGS and EAI_SOCKTYPE all become 10022.
TEST_F(Resolver, LookupFailuresLeaveTheDesignedSocketErrors) {
  const struct {
    int eai;
    int32_t expected;
  } cases[] = {
      {EAI_MEMORY, 8},       {EAI_FAMILY, 10046}, {EAI_NONAME, 11001},
      {EAI_AGAIN, 11002},    {EAI_FAIL, 11003},   {EAI_SERVICE, 10022},
      {EAI_BADFLAGS, 10022}, {EAI_SOCKTYPE, 10022},
  };
  for (const auto& c : cases) {
    resolver_.error = c.eai;
    net_address_slot slot;
    EXPECT_EQ(net_resolve("host.example", 0, 1, 1, 0, 0, &slot, 1), 0) << c.eai;
    EXPECT_EQ(last_socket_error(), c.expected) << c.eai;
    // A marker text: a failed call must leave the caller's buffer as it was. Passing null for the
    // address means that it is not wanted.
    char canonical[NET_NAME_SIZE] = "before";
    EXPECT_EQ(net_canonical_name("host.example", canonical, nullptr), 0);
    EXPECT_EQ(last_socket_error(), c.expected) << c.eai;
    EXPECT_STREQ(canonical, "before");
  }
}

TEST_F(Resolver, CanonicalNameAndAddressText) {
  resolver_.forward["alias.example"] = {"198.51.100.4"};
  char canonical[NET_NAME_SIZE] = "unchanged";
  char address[NET_ADDRESS_TEXT_SIZE] = {};
  ASSERT_EQ(net_canonical_name("alias.example", canonical, address), 1);
  // A numeric answer carries its own text as canonical name.
  EXPECT_STREQ(canonical, "198.51.100.4");
  EXPECT_STREQ(address, "198.51.100.4");
}

// A NetBIOS responder on a loopback port: answers each query it receives with the given address, from
// its own socket, after an optional decoy answer from a socket on another port.
class NetbiosResponder {
 public:
  explicit NetbiosResponder(uint32_t answer_address, bool decoy = false, bool silent = false)
      : answer_(answer_address), decoy_(decoy), silent_(silent) {
    socket_ = bind_loopback(INADDR_LOOPBACK, &port_);
    // The decoy answers from the same port on another loopback address, which the query never went to.
    decoy_socket_ = bind_loopback(INADDR_LOOPBACK + 1, &port_);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the sockets are closed, so it cannot poll or read a descriptor
  // that is already gone. The wait is short because run() looks at stop_ after at most about 10 ms
  // of polling.
  ~NetbiosResponder() {
    stop_ = true;
    thread_.join();
    close(socket_);
    close(decoy_socket_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since the responder thread may be adding to the list at
  // the same moment.
  std::vector<std::vector<unsigned char>> queries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return queries_;
  }

  // Builds the smallest answer the parser takes: 12 bytes of header, 1 + 32 + 1 of name, 10 of
  // record fields and 6 of data, 62 in all. The address must already be in network order, as its
  // bytes are copied unchanged. Being static, it also serves the parser test, which needs no
  // sockets.
  static std::vector<unsigned char> answer_for(uint16_t id, uint32_t address) {
    std::vector<unsigned char> a(62, 0);
    a[0] = static_cast<unsigned char>(id >> 8);
    a[1] = static_cast<unsigned char>(id);
    a[2] = 0x85;  // response, authoritative, recursion desired
    a[3] = 0x10;  // broadcast, result 0
    a[7] = 1;     // one answer
    a[12] = 32;
    // Not the name that was asked for: the tests have such an answer accepted, so the match rests
    // on the transaction id and the sender, not on this name.
    for (int i = 13; i < 45; ++i) a[i] = 'A';
    a[45] = 0;
    a[47] = 0x20;
    a[49] = 0x01;
    a[55] = 6;  // data length
    std::memcpy(&a[58], &address, 4);
    return a;
  }

 private:
  // Binds to address at *port (0: a free port, written back).
  static int bind_loopback(uint32_t host, int* port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(*port));
    address.sin_addr.s_addr = htonl(host);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // Reads back the port that the system chose when 0 was asked for.
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return s;
  }

  void run() {
    while (!stop_) {
      pollfd entry{socket_, POLLIN, 0};
      // The short timeout lets the loop notice stop_ when no query arrives. A timeout and a poll
      // error are handled alike, by going round again.
      if (poll(&entry, 1, 10) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      {
        // The query is recorded before an answer goes out, so a test whose lookup was answered
        // finds it in the list. A silent responder records its queries too.
        std::lock_guard<std::mutex> guard(mutex_);
        queries_.emplace_back(query, query + n);
      }
      if (silent_) continue;
      const uint16_t id = static_cast<uint16_t>((query[0] << 8) | query[1]);
      if (decoy_) {
        // The decoy carries the right transaction id and goes out first, so its sender address is
        // what gives it away. If it were accepted, the test would see 10.10.10.10.
        const std::vector<unsigned char> fake = answer_for(id, htonl(0x0A0A0A0A));
        sendto(decoy_socket_, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
      const std::vector<unsigned char> answer = answer_for(id, answer_);
      sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  uint32_t answer_;
  bool decoy_;
  bool silent_;
  int socket_ = -1;
  int decoy_socket_ = -1;
  int port_ = 0;
  // Written by the destroying thread and read by the responder thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<unsigned char>> queries_;
  std::thread thread_;
};

void target(const NetbiosResponder& responder) {
  const char* const addresses[] = {"127.0.0.1"};
  net_netbios_set_targets(addresses, 1, responder.port());
}

TEST_F(Resolver, NetbiosFallbackAnswersANameThatDnsDoesNotKnow) {
  set_netbios(1);
  NetbiosResponder responder(htonl(0xC0000263));  // 192.0.2.99
  target(responder);
  net_address_slot slot;
  // The fake has no entry for this name, so the lookup fails and the fallback runs. The slot must
  // carry the requested port 2222, not the port the NetBIOS query was sent to.
  ASSERT_EQ(net_resolve("fileserver.corp.example", 0, 2222, 1, 2, 1000, &slot, 1), 1);
  EXPECT_EQ(text_of(slot), "192.0.2.99");
  EXPECT_EQ(port_of(slot), 2222);

  const auto queries = responder.queries();
  // An answered first attempt ends the search, although 2 retries were allowed.
  ASSERT_EQ(queries.size(), 1u);
  const std::vector<unsigned char>& q = queries[0];
  // 12 bytes of header, 1 + 32 + 1 of encoded name, then 2 each for type and class.
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(q[0] & 0x80, 0);  // 15-bit transaction id
  EXPECT_EQ(q[2], 0x01);
  EXPECT_EQ(q[3], 0x10);
  EXPECT_EQ(q[5], 1);
  EXPECT_EQ(q[12], 32);
  // "FILESERVER" padded with blanks, suffix 0, each byte as two letters.
  const char name[16] = {'F', 'I', 'L', 'E', 'S', 'E', 'R', 'V', 'E', 'R', ' ', ' ', ' ', ' ', ' ', 0};
  // Each half of a byte is added to 'A': 'F' is 0x46 and becomes "EG", a blank is 0x20 and becomes
  // "CA", and the zero suffix becomes "AA".
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(q[13 + 2 * i], 'A' + ((name[i] >> 4) & 0x0F)) << i;
    EXPECT_EQ(q[14 + 2 * i], 'A' + (name[i] & 0x0F)) << i;
  }
  EXPECT_EQ(q[47], 0x20);
  EXPECT_EQ(q[49], 0x01);
}

TEST_F(Resolver, NetbiosAnswersFromAnAddressTheQueryDidNotGoToAreIgnored) {
  set_netbios(1);
  NetbiosResponder responder(htonl(0xC0000264), /*decoy=*/true);  // the real answer: 192.0.2.100
  target(responder);
  net_address_slot slot;
  // With 0 retries there is a single attempt, so dropping the decoy must not end it: the resolver
  // has to go on waiting for the real answer.
  ASSERT_EQ(net_resolve("printer", 0, 1, 2, 0, 1000, &slot, 1), 1);
  EXPECT_EQ(text_of(slot), "192.0.2.100");
}

TEST_F(Resolver, NoNetbiosAnswerLeavesHostNotFound) {
  set_netbios(1);
  NetbiosResponder responder(0, false, /*silent=*/true);
  target(responder);
  net_address_slot slot;
  // One retry makes two attempts, both unanswered. The error afterwards is the one for an unknown
  // name, the same as without the fallback.
  EXPECT_EQ(net_resolve("nobody", 0, 1, 1, 1, 20, &slot, 1), 0);
  EXPECT_EQ(last_socket_error(), 11001);
  // The responder records on its own thread, so the second query may show up in the list a little
  // after net_resolve has returned.
  EXPECT_TRUE(engine_test::poll_until([&] { return responder.queries().size() == 2; }));
  // Each attempt draws a new transaction id from the cipher library's generator.
  const auto q = responder.queries();
  EXPECT_FALSE(q[0][0] == q[1][0] && q[0][1] == q[1][1]);
}

// The responder is running and set as the target, so the setting alone keeps the query from being
// sent.
TEST_F(Resolver, NetbiosFallbackOffSendsNothing) {
  NetbiosResponder responder(htonl(0xC0000263));
  target(responder);
  net_address_slot slot;
  EXPECT_EQ(net_resolve("fileserver", 0, 1, 1, 0, 50, &slot, 1), 0);
  EXPECT_EQ(last_socket_error(), 11001);
  EXPECT_TRUE(responder.queries().empty());
}

// The name ends at the first dot or after 15 characters, whichever comes first, and blanks fill
// the rest. The sixteenth byte is the suffix and stays 0. An empty host is accepted and gives 15
// blanks.
TEST(NetbiosName, FirstLabelUpperCasedPaddedAndCut) {
  const struct {
    const char* host;
    const char* expected;  // 15 characters
  } cases[] = {
      {"myhost.example.com", "MYHOST         "},
      {"a", "A              "},
      {"averyveryverylongname", "AVERYVERYVERYLO"},
      {"", "               "},
  };
  for (const auto& c : cases) {
    unsigned char name[16];
    ASSERT_EQ(net_netbios_name(c.host, name), 0) << c.host;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 15), c.expected) << c.host;
    EXPECT_EQ(name[15], 0);
  }
  unsigned char name[16];
  EXPECT_EQ(net_netbios_name(std::string(129, 'x').c_str(), name), -1);
  // The limit is on the host text, not on the shortened name: 128 characters pass and are cut to
  // 15, while 129 are refused.
  EXPECT_EQ(net_netbios_name((std::string(129, 'x') + "").substr(0, 128).c_str(), name), 0);
}

TEST(NetbiosAnswer, OnlyWellFormedAnswersToTheTransactionAreAccepted) {
  const uint16_t id = 0x1234;
  const uint32_t address = htonl(0xC0000201);
  const std::vector<unsigned char> good = NetbiosResponder::answer_for(id, address);
  uint32_t out = 0;
  ASSERT_EQ(net_netbios_parse_answer(good.data(), static_cast<int32_t>(good.size()), id, &out), 1);
  EXPECT_EQ(out, address);

  const struct {
    const char* what;
    void (*spoil)(std::vector<unsigned char>&);
  } cases[] = {
      {"shorter than 62 bytes", [](std::vector<unsigned char>& a) { a.resize(61); }},
      {"other transaction", [](std::vector<unsigned char>& a) { a[1] ^= 1; }},
      {"not a response", [](std::vector<unsigned char>& a) { a[2] &= 0x7F; }},
      {"other opcode", [](std::vector<unsigned char>& a) { a[2] |= 0x28; }},
      {"not broadcast", [](std::vector<unsigned char>& a) { a[3] &= ~0x10; }},
      {"result code", [](std::vector<unsigned char>& a) { a[3] |= 0x03; }},
      {"a question", [](std::vector<unsigned char>& a) { a[5] = 1; }},
      {"no answer", [](std::vector<unsigned char>& a) { a[7] = 0; }},
      {"empty name", [](std::vector<unsigned char>& a) { a[12] = 0; }},
      {"name of 33 bytes", [](std::vector<unsigned char>& a) { a[12] = 33; }},
      {"name not ended", [](std::vector<unsigned char>& a) { a[45] = 'A'; }},
      {"data length 5", [](std::vector<unsigned char>& a) { a[55] = 5; }},
      {"long name past the end", [](std::vector<unsigned char>& a) {
         a[12] = 32;
         a[45] = 'A';
         a.resize(62);
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so a refusal comes from that one defect and not from an earlier
    // one.
    std::vector<unsigned char> spoiled = good;
    c.spoil(spoiled);
    EXPECT_EQ(net_netbios_parse_answer(spoiled.data(), static_cast<int32_t>(spoiled.size()), id, &out), 0) << c.what;
  }
  // A shorter answer name moves the record: still read from inside the datagram.
  std::vector<unsigned char> short_name(12 + 1 + 4 + 1 + 10 + 6 + 28, 0);
  std::memcpy(short_name.data(), good.data(), 12);
  short_name[12] = 4;
  std::memcpy(&short_name[13], "ABCD", 4);
  short_name[17] = 0;
  // With a name of 4 letters the record starts at 18 instead of 46. The low byte of the data
  // length is then at 27, and the address at 30, after 10 bytes of fields and 2 of flags.
  short_name[18 + 9] = 6;
  std::memcpy(&short_name[18 + 10 + 2], &address, 4);
  // Cleared because it still holds the same address from the first parse, which would let the
  // comparison pass without a new result.
  out = 0;
  EXPECT_EQ(net_netbios_parse_answer(short_name.data(), static_cast<int32_t>(short_name.size()), id, &out), 1);
  EXPECT_EQ(out, address);
}

}  // namespace
