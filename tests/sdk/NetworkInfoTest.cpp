/*
 * Tests the path of host data from the system name and the engine's host record to the strings and
 * fixed-size buffers given to callers. The host name comes from a replaceable source, and the
 * engine is a fake whose script supplies the record and whose call log shows the options it
 * received. Both are shared state, as is the provider behind networkInfoProvider, so the fixture
 * sets them up before each test and undoes its changes afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/sdk_host_services.h"
#include "engine/api/tecl_host_info.h"
#include "platform/HostName.h"
#include "sdk/NetworkInfoProvider.h"
#include "tests/sdk/support/FakeEngine.h"

namespace {

// The source is installed as a plain function pointer, which can carry no state, so the scripted
// name has to live at namespace scope.
std::string g_name;
std::string scriptedName() { return g_name; }

class NetworkInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_engine::reset();
    platform::setHostNameSource(&scriptedName);
  }
  // A null source brings back the real system name. Destroying the shared provider keeps its
  // options from reaching the next test.
  void TearDown() override {
    platform::setHostNameSource(nullptr);
    Plx::destroyNetworkInfoProvider();
  }
  static void name(const std::string& value) { g_name = value; }
};

TEST_F(NetworkInfo, HostNameIsTrimmedOfOneDotAndLowerCased) {
  const struct {
    const char* system;
    const char* provider;
  } cases[] = {
      {"Build-01.Example.TEST.", "build-01.example.test"},
      {"host..", "host."},
      {"plain", "plain"},
      {"Ünï.HOST", "Ünï.host"},  // only ASCII letters change
      {".", ""},
      {"", ""},
  };
  // One trailing dot is removed, not all of them: "host.." becomes "host." and "." becomes empty.
  for (const auto& c : cases) {
    name(c.system);
    EXPECT_EQ(c.provider, Plx::localHostName()) << c.system;
  }
}

TEST_F(NetworkInfo, SystemNameIsCutTo127Characters) {
  // The input is longer than the limit by 73 characters, and the cut applies to the system name
  // itself, before localHostName changes it.
  name(std::string(200, 'a'));
  EXPECT_EQ(std::string(127, 'a'), platform::fullyQualifiedHostName());
}

TEST_F(NetworkInfo, RealSystemNameIsNonEmptyAndFits) {
  platform::setHostNameSource(nullptr);
  const std::string fqdn = platform::fullyQualifiedHostName();
  EXPECT_FALSE(fqdn.empty());
  EXPECT_LE(fqdn.size(), platform::kMaxHostNameLength);
}

TEST_F(NetworkInfo, GetLocalHostNameCutsAndTerminates) {
  const struct {
    const char* system;
    std::size_t length;
    bool result;
    const char* buffer;
  } cases[] = {
      {"HOSTNAME", 5, true, "host"},
      {"HOSTNAME", 8, true, "hostnam"},
      {"HOSTNAME", 9, true, "hostname"},
      {"HOSTNAME", 128, true, "hostname"},
      {"HOSTNAME", 1, true, ""},
      {"", 128, false, "untouched"},
      {"HOSTNAME", 0, false, "untouched"},
  };
  // The length includes the terminator. "HOSTNAME" has 8 characters, so length 8 leaves room for 7
  // and gives "hostnam", while 9 holds it whole. Length 1 still succeeds with an empty string. An
  // empty system name or a length of 0 returns false and writes nothing.
  for (const auto& c : cases) {
    name(c.system);
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    // This marker shows whether a failing call left the buffer alone.
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(c.result, Plx::getLocalHostName(buffer, c.length)) << c.system << " " << c.length;
    EXPECT_STREQ(c.buffer, buffer) << c.system << " " << c.length;
  }
}

TEST_F(NetworkInfo, ConnectionInfoCopiesTheEngineRecord) {
  auto& info = fake_engine::script().host_info;
  fake_engine::set_host_text(info.host_name, sizeof info.host_name, "host.test");
  fake_engine::set_host_text(info.address, sizeof info.address, "192.0.2.7");
  fake_engine::set_host_text(info.mac_address, sizeof info.mac_address, "02:00:00:aa:bb:cc");
  fake_engine::set_host_text(info.processor_architecture, sizeof info.processor_architecture, "AMD64");
  fake_engine::set_host_text(info.os_name, sizeof info.os_name, "Linux");
  fake_engine::set_host_text(info.os_version, sizeof info.os_version, "6.1");
  fake_engine::set_host_text(info.adapter_name, sizeof info.adapter_name, "eth0");
  // A field filled to its end without a terminator is read only within the field.
  std::memset(info.address, '9', sizeof info.address);

  Plx::NetworkInfoProvider provider;
  const Plx::NetworkConnectionInfo got = provider.getConnectionInfo();
  EXPECT_EQ("host.test", got.hostName);
  // The address field holds 32 bytes, all '9' with no terminator, so the copy must stop at the
  // field's size and not run on into the next field.
  EXPECT_EQ(std::string(32, '9'), got.ipAddress);
  EXPECT_EQ("02:00:00:aa:bb:cc", got.macAddress);
  EXPECT_EQ("AMD64", got.processorArchitecture);
  EXPECT_EQ("Linux", got.osProductName);
  EXPECT_EQ("6.1", got.osVersion);
  EXPECT_EQ("eth0", got.adapterName);
  EXPECT_EQ("", got.platformDescription);
  EXPECT_EQ(0, fake_engine::calls().last_host_info_options.load());

  // A result of 0 means that the query failed. The scripted record still holds "host.test", yet
  // the caller must get empty strings and not that data.
  fake_engine::script().host_info_result = 0;
  const Plx::NetworkConnectionInfo failed = provider.getConnectionInfo();
  EXPECT_EQ("", failed.hostName);
  EXPECT_EQ("", failed.adapterName);
}

TEST_F(NetworkInfo, SkipOptionIsSetForOneQueryAndRestored) {
  Plx::NetworkInfoProvider provider;
  const struct {
    int options;
    bool skip;
    int seenByEngine;
  } cases[] = {
      {0, false, 0},
      {0, true, TECL_HOST_OPT_SKIP_IP_LOOKUP},
      {Plx::NETINFO_OPT_SKIP_IPLOOKUP, false, TECL_HOST_OPT_SKIP_IP_LOOKUP},
      {Plx::NETINFO_OPT_SKIP_IPLOOKUP, true, TECL_HOST_OPT_SKIP_IP_LOOKUP},
      {6, true, TECL_HOST_OPT_SKIP_IP_LOOKUP},
  };
  // The skip argument adds the flag for a single query, while getOptions must still return what
  // setOptions stored. With options 6 and skip, the engine is expected to see exactly the skip
  // flag.
  for (const auto& c : cases) {
    provider.setOptions(c.options);
    provider.queryConnectionInfo(c.skip);
    EXPECT_EQ(c.seenByEngine, fake_engine::calls().last_host_info_options.load()) << c.options;
    EXPECT_EQ(c.options, provider.getOptions()) << c.options;
  }
}

TEST_F(NetworkInfo, FillHostNetworkInfoCutsEveryFieldAndTerminates) {
  auto& info = fake_engine::script().host_info;
  std::memset(&info, 'z', sizeof info);  // every engine field full, none terminated
  fake_engine::set_host_text(info.mac_address, sizeof info.mac_address, "02:00:00:aa:bb:cc");

  tecl_host_info record{};
  // The options field is an input: fillHostNetworkInfo reads it from the caller's record to decide
  // on the skip, and must leave it unchanged when it fills the rest.
  record.options = TECL_HOST_OPT_SKIP_IP_LOOKUP;
  EXPECT_TRUE(Plx::fillHostNetworkInfo(&record));
  EXPECT_EQ(TECL_HOST_OPT_SKIP_IP_LOOKUP, fake_engine::calls().last_host_info_options.load());
  // The skip was asked for by this record alone, so the shared provider must be back at 0.
  EXPECT_EQ(0, Plx::networkInfoProvider()->getOptions());
  const struct {
    const char* field;
    std::size_t size;
  } fields[] = {{record.host_name, sizeof record.host_name}, {record.address, sizeof record.address},
                {record.adapter_name, sizeof record.adapter_name},
                {record.processor_architecture, sizeof record.processor_architecture},
                {record.os_name, sizeof record.os_name}, {record.os_version, sizeof record.os_version}};
  // Each source field is full, so one character gives way to the terminator: a field of n bytes
  // ends up with n - 1 letters.
  for (const auto& f : fields) EXPECT_EQ(std::string(f.size - 1, 'z'), std::string(f.field)) << f.size;
  EXPECT_STREQ("02:00:00:aa:bb:cc", record.mac_address);
  EXPECT_EQ(TECL_HOST_OPT_SKIP_IP_LOOKUP, record.options);

  fake_engine::script().host_info_result = 0;
  tecl_host_info empty{};
  EXPECT_FALSE(Plx::fillHostNetworkInfo(&empty));
  EXPECT_STREQ("", empty.host_name);
}

TEST_F(NetworkInfo, ConcurrentSkipQueriesNeverEndEachOther) {
  Plx::NetworkInfoProvider* provider = Plx::networkInfoProvider();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        tecl_host_info record{};
        record.options = TECL_HOST_OPT_SKIP_IP_LOOKUP;
        Plx::fillHostNetworkInfo(&record);
        // Each caller asks for the skip, so whichever query came last, the engine must have seen
        // the flag. A 0 here would mean that one thread restored the options while another was
        // still between setting them and querying.
        EXPECT_EQ(TECL_HOST_OPT_SKIP_IP_LOOKUP, fake_engine::calls().last_host_info_options.load());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, provider->getOptions());
}

}  // namespace
