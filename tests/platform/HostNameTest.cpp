/*
 * Checks the host name lookup against the running system, then through a replaced source that lets
 * the test choose names of exact length.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "platform/HostName.h"

namespace {

std::string g_name;
// It takes no argument, so the loop passes each name through the global.
std::string scriptedName() { return g_name; }

class HostName : public ::testing::Test {
 protected:
  // The replaced source would otherwise still answer in later tests.
  void TearDown() override { platform::setHostNameSource(nullptr); }
};

TEST_F(HostName, SystemNameIsThereAndFits) {
  char shortName[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(0, gethostname(shortName, sizeof shortName - 1));
  const std::string fqdn = platform::fullyQualifiedHostName();
  EXPECT_FALSE(fqdn.empty()) << shortName;
  EXPECT_LE(fqdn.size(), platform::kMaxHostNameLength);
}

TEST_F(HostName, ReplacedSourceIsCutTo127Characters) {
  platform::setHostNameSource(&scriptedName);
  const struct {
    std::string given;
    std::string result;
  } cases[] = {{"", ""}, {"Host.Example.", "Host.Example."}, {std::string(127, 'a'), std::string(127, 'a')},
               {std::string(200, 'b'), std::string(127, 'b')}};
  // The 200-character name comes back as its first 127; one of exactly 127 is kept whole.
  for (const auto& c : cases) {
    g_name = c.given;
    EXPECT_EQ(c.result, platform::fullyQualifiedHostName()) << c.given.size();
  }
}

}  // namespace
