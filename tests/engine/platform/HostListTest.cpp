// The local host list: the host file, discovery against a name service of the test's own, name
// upgrades, and matching of names and addresses.

#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/net_host_list.h"
#include "engine/platform/net_resolver.h"
#include "engine/platform/sys_thread.h"
#include "tests/engine/sdk_standin/PlxStandIn.h"
#include "tests/engine/support/FakeResolver.h"

namespace {

using engine_test::FakeResolver;

// Holds copies in published order, so a test can compare a whole list at once and notice a wrong
// order or an extra entry.
struct Published {
  std::vector<std::string> names;
  std::vector<std::string> addresses;
};

Published published() {
  char names[32][128];
  char addresses[32][128];
  int32_t name_count = 0;
  int32_t address_count = 0;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The counts start at 0, so a failed call that leaves them alone yields empty lists.
  EXPECT_EQ(net_host_list_published(names, 32, &name_count, addresses, 32, &address_count), 1);
  Published p;
  // The second bound keeps the loop inside the array even if the reported count were above 32.
  for (int32_t i = 0; i < name_count && i < 32; ++i) p.names.emplace_back(names[i]);
  for (int32_t i = 0; i < address_count && i < 32; ++i) p.addresses.emplace_back(addresses[i]);
  return p;
}

// A DNS name in wire form.
void put_name(std::vector<unsigned char>& out, const std::string& name) {
  // Each label is written as a length byte and its characters, and a zero byte ends the name.
  // "real.example.com" becomes 4 real 7 example 3 com 0, which is 18 bytes. A label must stay
  // within 63 characters, since the two top bits of a length byte mark a compressed name.
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<unsigned char>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

void put16(std::vector<unsigned char>& out, int value) {
  // High byte first, as DNS wants it: 0x8180 goes out as 81 80.
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

// An answer to an A query for `question`: a CNAME to `target`, then an A record of the target.
std::vector<unsigned char> dns_answer(const std::string& question, const std::string& target) {
  std::vector<unsigned char> a;
  put16(a, 0x4242);
  put16(a, 0x8180);
  // The four counts are one question, two answers, and no authority or additional records. They
  // must be changed along with the records below, or a parser will stop early or run past the end.
  put16(a, 1);
  put16(a, 2);
  put16(a, 0);
  put16(a, 0);
  put_name(a, question);
  put16(a, ns_t_a);
  put16(a, ns_c_in);
  // CNAME: owner is the question (compressed), target in full.
  put16(a, 0xC00C);
  put16(a, ns_t_cname);
  put16(a, ns_c_in);
  // The time to live is a 32-bit field, written as two halves: 0 and 60 make 60 seconds.
  put16(a, 0);
  put16(a, 60);
  // Built apart because its length has to be written before it.
  std::vector<unsigned char> rdata;
  put_name(rdata, target);
  put16(a, static_cast<int>(rdata.size()));
  // Remembered for the pointer in the A record. For the question "host" it is 34: a 12-byte
  // header, 10 bytes of question and 12 bytes of CNAME fields before the data.
  const size_t target_offset = a.size();
  a.insert(a.end(), rdata.begin(), rdata.end());
  // A: owner is the CNAME's target (compressed).
  put16(a, 0xC000 | static_cast<int>(target_offset));
  put16(a, ns_t_a);
  put16(a, ns_c_in);
  put16(a, 0);
  put16(a, 60);
  put16(a, 4);
  a.insert(a.end(), {192, 0, 2, 77});
  return a;
}

class HostList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    // Creates the list afresh for each test, which is why a load without force still reads the
    // interfaces once.
    ASSERT_EQ(net_host_list_init(), 1);
    engine_test::set_local_host_name("host");
    resolver_.add_interface("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK);
    resolver_.add_interface("lo", "::1", IFF_UP | IFF_LOOPBACK);
    resolver_.add_interface("eth0", "192.0.2.10", IFF_UP | IFF_BROADCAST);
    // This address, the multicast one below it and the address of eth1 must not reach the
    // published list. They are here to prove the filtering.
    resolver_.add_interface("eth0", "fe80::1", IFF_UP);
    resolver_.add_interface("eth0", "ff02::1", IFF_UP);
    resolver_.add_interface("eth0", "2001:db8::5", IFF_UP);
    resolver_.add_interface("eth1", "198.51.100.1", 0);  // down
  }
  void TearDown() override {
    const net_lookup_settings off{0, 0};
    net_set_lookup_settings(&off);
    net_host_list_term();
    engine_test::set_local_host_name("localhost");
    if (!file_.empty()) std::remove(file_.c_str());
  }
  // Only the second setting is switched; the first stays 0, as it does in TearDown.
  static void set_discovery(int32_t on) {
    const net_lookup_settings settings{0, on};
    net_set_lookup_settings(&settings);
  }
  // `file_` remembers a single path for TearDown to remove, so a test should call this only once.
  std::string write_file(const std::string& content) {
    char path[] = "/tmp/engine_hosts_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    file_ = path;
    std::ofstream(file_) << content;
    return file_;
  }

  FakeResolver resolver_;
  std::string file_;
};

TEST_F(HostList, DiscoveryOffTakesTheInterfacesAndTheHostNameOnly) {
  set_discovery(0);
  // Prepared although it must not be used: if discovery ran after all, real.example.com would turn
  // up among the names.
  resolver_.dns_answer = dns_answer("host", "real.example.com");
  ASSERT_EQ(net_load_host_list(nullptr, 1), 1);
  const Published p = published();
  EXPECT_EQ(p.names, (std::vector<std::string>{"host"}));
  EXPECT_EQ(p.addresses, (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.10", "2001:db8::5"}));
  EXPECT_TRUE(resolver_.dns_queries.empty());
  EXPECT_EQ(resolver_.getaddrinfo_calls, 0);
}

TEST_F(HostList, DiscoveryAddsDnsNamesReverseNamesAndTheirAddresses) {
  set_discovery(1);
  resolver_.dns_answer = dns_answer("host", "real.example.com");
  resolver_.reverse["192.0.2.10"] = "HOST.corp.example";  // upgrades the short name
  resolver_.forward["HOST.corp.example"] = {"192.0.2.10", "203.0.113.9"};
  resolver_.forward["real.example.com"] = {"192.0.2.77"};
  ASSERT_EQ(net_load_host_list(nullptr, 1), 1);
  const Published p = published();
  EXPECT_EQ(resolver_.dns_queries, (std::vector<std::string>{"host"}));
  // The reverse name takes the place of "host" and keeps its first position. real.example.com
  // comes from the CNAME in the DNS answer.
  EXPECT_EQ(p.names, (std::vector<std::string>{"HOST.corp.example", "real.example.com"}));
  EXPECT_EQ(p.addresses, (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.10", "2001:db8::5", "203.0.113.9",
                                                   "192.0.2.77"}));
  EXPECT_EQ(net_is_local_host("host"), 1);
  EXPECT_EQ(net_is_local_host("Host.Corp"), 1);
  EXPECT_EQ(net_is_local_host("203.0.113.9"), 1);
}

TEST_F(HostList, NoInterfaceAddressesFallBackToTheResolversOwnAnswer) {
  // Created after the fixture's resolver, it answers in its place, as the expected list shows:
  // none of the fixture's interface addresses appear.
  FakeResolver bare;  // no interfaces
  bare.forward[""] = {"192.0.2.200"};
  set_discovery(0);
  ASSERT_EQ(net_load_host_list(nullptr, 1), 1);
  EXPECT_EQ(published().addresses, (std::vector<std::string>{"192.0.2.200"}));
}

TEST_F(HostList, AFileGivesTheListAndDiscoveryIsNotRun) {
  const std::string path = write_file(
      "host   10.1.2.3 # a comment 10.9.9.9\n"
      "host.Example.com 'quoted.example' \"2001:DB8:0::1\"\n"
      "HOST 10.1.2.3\n" +
      std::string(200, 'x') + " kept.example\n"
      "last.example");  // no line feed: not read
  ASSERT_EQ(net_load_host_list(path.c_str(), 1), 1);
  const Published p = published();
  EXPECT_EQ(p.names, (std::vector<std::string>{"host.Example.com", "quoted.example", "kept.example"}));
  EXPECT_EQ(p.addresses, (std::vector<std::string>{"10.1.2.3", "2001:DB8:0::1"}));
  EXPECT_EQ(resolver_.getifaddrs_calls, 0);

  // Numeric texts are compared in their standard form.
  EXPECT_EQ(net_is_local_host("2001:db8::1"), 0);  // the file's text is kept as written
  EXPECT_EQ(net_is_local_host("10.1.2.3"), 1);
}

TEST_F(HostList, ShortNamesAreUpgradedAndNotAddedTwice) {
  ASSERT_TRUE(net_host_list_lock() >= 0);
  const std::string path = write_file("alpha\nalpha.example.com\nALPHA\nalpha.example\nbeta.example.com\nbeta\n");
  ASSERT_EQ(net_load_host_list(path.c_str(), 1), 1);
  // alpha.example.com replaces alpha, and then ALPHA and alpha.example add nothing, being leading
  // parts of it. With beta the long name comes first, so the short one is ignored.
  EXPECT_EQ(published().names, (std::vector<std::string>{"alpha.example.com", "beta.example.com"}));
}

TEST_F(HostList, MatchingNamesAndAddresses) {
  set_discovery(0);
  engine_test::set_local_host_name("node7.Cluster.Example");
  ASSERT_EQ(net_load_host_list(nullptr, 1), 1);
  // A name matches without regard to case when it equals the stored name or its leading whole
  // labels. So "node7" fits, but "node" ends inside a label, and a name longer than the stored one
  // fails.
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"*", 1},
      {"node7", 1},
      {"NODE7.cluster", 1},
      {"node7.cluster.example", 1},
      {"node", 0},
      {"node7.cluster.example.org", 0},
      {"192.0.2.10", 1},
      {"2001:0db8:0000::0005", 1},  // another form of 2001:db8::5
      {"fe80::1", 0},               // link-local addresses are not kept
      {"198.51.100.1", 0},          // an interface that is down
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(net_is_local_host(c.text), c.expected) << (c.text ? c.text : "(null)");
  // 128 characters plus the terminator do not fit a 128-byte name entry, so such a name must be
  // turned down.
  EXPECT_EQ(net_is_local_host(std::string(128, 'n').c_str()), 0);
}

TEST_F(HostList, LoadedOnceUnlessForced) {
  set_discovery(0);
  ASSERT_EQ(net_load_host_list(nullptr, 0), 1);
  // The count of interface reads shows whether a load really ran, since the second call returns 1
  // as well without reading anything.
  EXPECT_EQ(resolver_.getifaddrs_calls, 1);
  ASSERT_EQ(net_load_host_list(nullptr, 0), 1);
  EXPECT_EQ(resolver_.getifaddrs_calls, 1);
  ASSERT_EQ(net_load_host_list(nullptr, 1), 1);
  EXPECT_EQ(resolver_.getifaddrs_calls, 2);
}

TEST(HostListLock, WithoutTheLockNothingLoadsAndNothingMatches) {
  ASSERT_GE(sys_thread_register(), 0);
  // This test does not use the fixture, so no list was set up for it. Ending the list here also
  // covers one left over from elsewhere.
  net_host_list_term();
  EXPECT_EQ(net_host_list_lock(), -1);
  EXPECT_EQ(net_load_host_list(nullptr, 1), 0);
  EXPECT_EQ(net_is_local_host("127.0.0.1"), 0);
  // The wildcard is answered without the list, so it matches even when no lock can be taken.
  EXPECT_EQ(net_is_local_host("*"), 1);
}

}  // namespace
