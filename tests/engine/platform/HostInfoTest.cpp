// Engine start-up, the local host record, the local host name and address, and the two small helpers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/net_local_host.h"
#include "engine/platform/sock_pending.h"
#include "engine/platform/str_lower.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/tecl_global.h"
#include "engine/platform/tecl_host_info.h"
#include "tests/engine/sdk_standin/PlxStandIn.h"
#include "tests/engine/support/FakeResolver.h"

namespace {

using engine_test::FakeResolver;

// A log function that keeps every line.
struct LogLines {
  std::vector<std::string> lines;
  // Being static, it fits a plain function pointer, and the LogLines it belongs to comes back
  // through `user`. vsnprintf cuts a line at 511 characters plus the terminator, so longer lines
  // are kept shortened.
  static int log(void* user, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    static_cast<LogLines*>(user)->lines.push_back(text);
    return 0;
  }
  // The returned callbacks hold `this`, so this LogLines must outlive every call made with them.
  tecl_callbacks callbacks() { return tecl_callbacks{{}, {}, {&LogLines::log, this}, {}}; }
  // Compares whole lines, so the text asked for must include its closing line feed.
  bool has(const std::string& line) const {
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
};

class HostInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    engine_test::set_local_host_name("host.example.com");
    // mkstemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/engine_os_release_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    release_path_ = path;
    std::ofstream(release_path_) << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                    "VERSION_ID=\"12\"\n";
    // The path is a member so that its text stays alive for the whole test. A test can then
    // rewrite the file's content without setting the path again.
    tecl_set_os_release_path(release_path_.c_str());
    setenv("PROCESSOR_ARCHITECTURE", "AMD64", 1);
  }
  // The release path, the environment variable and the local host name outlive a test, so they are
  // put back here for the tests that follow in the same process.
  void TearDown() override {
    tecl_set_os_release_path(nullptr);
    std::remove(release_path_.c_str());
    unsetenv("PROCESSOR_ARCHITECTURE");
    engine_test::set_local_host_name("localhost");
  }

  // One Ethernet interface carrying 192.0.2.10, and the loopback interface.
  void add_machine_interfaces() {
    // The bytes 0x00 and 0xFE check the text form: two digits for each byte, in lower case, giving
    // "00" and "fe".
    const unsigned char mac[6] = {0x00, 0x1A, 0x2b, 0x3c, 0x4d, 0xFE};
    const unsigned char zero[6] = {};
    // The loopback comes first, so code that simply took the first interface would report "lo" and
    // fail the complete record test.
    resolver_.add_interface("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK, "255.0.0.0");
    resolver_.add_link("lo", zero, 6);
    resolver_.add_interface("eth0", "192.0.2.10", IFF_UP | IFF_BROADCAST, "255.255.255.0", "192.0.2.255");
    resolver_.add_link("eth0", mac, 6);
    // The key must equal the name set in SetUp, because the local address is found by looking that
    // name up.
    resolver_.forward["host.example.com"] = {"192.0.2.10"};
  }

  FakeResolver resolver_;
  std::string release_path_;
  LogLines log_;
};

TEST_F(HostInfo, CompleteRecordFromTheInterfaceThatCarriesTheLocalAddress) {
  add_machine_interfaces();
  tecl_host_info record{};
  const tecl_callbacks callbacks = log_.callbacks();
  ASSERT_EQ(tecl_get_host_info(&record, &callbacks), 1);
  EXPECT_STREQ(record.host_name, "host.example.com");
  EXPECT_STREQ(record.address, "192.0.2.10");
  EXPECT_STREQ(record.mac_address, "00:1a:2b:3c:4d:fe");
  EXPECT_STREQ(record.adapter_name, "eth0");
  EXPECT_STREQ(record.processor_architecture, "AMD64");
  EXPECT_STREQ(record.os_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_STREQ(record.os_version, "12");
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(HostInfo, SkippedAddressLookupMatchesNoInterfaceAndStopsEarly) {
  add_machine_interfaces();
  tecl_host_info record{};
  // `options` is an input inside a record that is otherwise output, so it has to be set before the
  // call.
  record.options = TECL_HOST_OPT_SKIP_IP_LOOKUP;
  const tecl_callbacks callbacks = log_.callbacks();
  EXPECT_EQ(tecl_get_host_info(&record, &callbacks), 0);
  EXPECT_TRUE(log_.has("Skipping call to 'getlocalhostaddr()' as configured\n"));
  EXPECT_TRUE(log_.has("Unable to match our ip '0' to a network interface\n"));
  EXPECT_STREQ(record.address, "");
  EXPECT_STREQ(record.host_name, "host.example.com");
  // The record started out zeroed, with empty strings, so this text was written by the call itself
  // as its default.
  EXPECT_STREQ(record.mac_address, "00:00:00:00:00:00");
  EXPECT_STREQ(record.processor_architecture, "");  // stopped before the system description
  EXPECT_EQ(resolver_.getaddrinfo_calls, 0);
}

TEST_F(HostInfo, EachFailureIsLoggedAndTheDefaultsStay) {
  // With no host name the address lookup fails too. Together with the failing interface table, one
  // call logs three messages, which shows that the first failures do not end it.
  engine_test::set_local_host_name("");
  tecl_host_info record{};
  const tecl_callbacks callbacks = log_.callbacks();
  resolver_.interfaces_fail = true;
  EXPECT_EQ(tecl_get_host_info(&record, &callbacks), 0);
  EXPECT_TRUE(log_.has("Failed to retrieve the local host IP address\n"));
  EXPECT_TRUE(log_.has("Failed to resolve the local host name\n"));
  EXPECT_TRUE(log_.has("Failed to retrieve the IP addresses table\n"));
  EXPECT_STREQ(record.mac_address, "00:00:00:00:00:00");

  // Without an os-release file the record is still complete, with the name and version left empty.
  resolver_.interfaces_fail = false;
  engine_test::set_local_host_name("host.example.com");
  add_machine_interfaces();
  tecl_set_os_release_path("/nonexistent/os-release");
  // Drops the lines of the first call, so the check below can only be met by the second one.
  log_.lines.clear();
  record = tecl_host_info{};
  EXPECT_EQ(tecl_get_host_info(&record, &callbacks), 1);
  EXPECT_TRUE(log_.has("Unable to read OS name and version information\n"));
  EXPECT_STREQ(record.os_name, "");
  // No callbacks: the same call, silently.
  record = tecl_host_info{};
  EXPECT_EQ(tecl_get_host_info(&record, nullptr), 1);
}

TEST_F(HostInfo, LongValuesAreCutToTheirFieldsAndStayTerminated) {
  add_machine_interfaces();
  const std::string long_name(400, 'n');
  // Opening the stream empties the file first, so the content from SetUp is gone. The values carry
  // no quotes here, so both the quoted and the bare form are covered.
  std::ofstream(release_path_) << "PRETTY_NAME=" << long_name << "\nVERSION_ID=" << long_name << "\n";
  setenv("PROCESSOR_ARCHITECTURE", long_name.c_str(), 1);
  tecl_host_info record{};
  ASSERT_EQ(tecl_get_host_info(&record, nullptr), 1);
  // One byte of each field goes to the terminator, hence size - 1. Without a terminator the
  // std::string would run on past the field and the comparison would fail.
  EXPECT_EQ(std::string(record.os_name), long_name.substr(0, TECL_HOST_OS_NAME_SIZE - 1));
  EXPECT_EQ(std::string(record.os_version), long_name.substr(0, TECL_HOST_OS_VERSION_SIZE - 1));
  EXPECT_EQ(std::string(record.processor_architecture), long_name.substr(0, TECL_HOST_ARCH_SIZE - 1));
}

TEST_F(HostInfo, LocalHostNameAndAddress) {
  add_machine_interfaces();
  char name[128] = {};
  ASSERT_EQ(net_get_local_host_name(name), 1);
  EXPECT_STREQ(name, "host.example.com");

  // sockaddr_storage is large and aligned enough for an address of any family, so the cast below
  // is valid.
  sockaddr_storage address{};
  ASSERT_EQ(getlocalhostaddr(2, 4711, reinterpret_cast<sockaddr*>(&address)), 1);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  EXPECT_EQ(in->sin_family, AF_INET);
  // The port is passed in host order and stored in network order, so it is turned back before
  // comparing.
  EXPECT_EQ(ntohs(in->sin_port), 4711);
  EXPECT_EQ(in->sin_addr.s_addr, htonl(0xC000020A));

  EXPECT_EQ(getlocalhostaddr(2, 0, nullptr), 0);
  // The error is read straight after the failing call, before another call can record its own.
  EXPECT_EQ(err_get_last(ERR_KIND_SOCKET), err_make_code(10022, ERR_KIND_SOCKET));
  // The host name is still known but no longer resolves, which must give a different error from
  // the null address above.
  resolver_.forward.clear();
  EXPECT_EQ(getlocalhostaddr(2, 0, reinterpret_cast<sockaddr*>(&address)), 0);
  EXPECT_EQ(err_get_last(ERR_KIND_SOCKET), err_make_code(11001, ERR_KIND_SOCKET));

  engine_test::set_local_host_name("");
  // The earlier content shows that a failed call leaves the caller's buffer alone.
  char untouched[128] = "kept";
  EXPECT_EQ(net_get_local_host_name(untouched), 0);
  EXPECT_STREQ(untouched, "kept");
}

TEST(EngineStart, RunsOnceUntilItsTermination) {
  tecl_global_init();
  EXPECT_EQ(tecl_global_started(), 1);
  tecl_global_init();
  EXPECT_EQ(tecl_global_started(), 1);
  // One termination undoes both starts: starting is a flag, not a count of callers.
  tecl_global_term();
  EXPECT_EQ(tecl_global_started(), 0);
  tecl_global_init();
  EXPECT_EQ(tecl_global_started(), 1);
  // Leaves the engine stopped for whichever test runs next in this process.
  tecl_global_term();
}

TEST(TextHelpers, LowerCaseTouchesOnlyAsciiCapitals) {
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so they catch a range check that is off
  // by one. The bytes above 0x7F must pass through unchanged.
  char text[] = "AbC-Z\xC3\x84\xFF@[";
  // sizeof counts the terminator, which is not part of the text, so one is taken off.
  str_to_lower(text, static_cast<int32_t>(sizeof text - 1));
  EXPECT_STREQ(text, "abc-z\xC3\x84\xFF@[");
  char kept[] = "ABC";
  str_to_lower(kept, 0);
  str_to_lower(kept, -3);
  EXPECT_STREQ(kept, "ABC");
  str_to_lower(kept, 2);
  EXPECT_STREQ(kept, "abC");
}

TEST(SocketHelpers, BytesPendingCountsWhatWaitsAndIsZeroOnFailure) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(sock_bytes_pending(pair[1]), 0);
  ASSERT_EQ(write(pair[0], "12345", 5), 5);
  EXPECT_EQ(sock_bytes_pending(pair[1]), 5);
  close(pair[0]);
  close(pair[1]);
  // Both descriptors are closed by now. The result is 0 and not a negative number, so a caller
  // cannot tell a failure from an empty socket.
  EXPECT_EQ(sock_bytes_pending(pair[1]), 0);
  EXPECT_EQ(sock_bytes_pending(-1), 0);
}

}  // namespace
