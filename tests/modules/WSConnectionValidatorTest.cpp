// The local host set: what "localhost" answers (injected, so that the machine's families do not
// matter), its fallback when the answer fails, and what counts as local.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "modules/WSConnectionValidator.h"
#include "tests/support/LineCapture.h"

namespace {

// The addresses are copied into the resolver, so each call gives the same answer. `calls` is only
// pointed to and must outlive the validator; null means that nobody counts.
WSConnectionValidator::Resolver answering(std::vector<std::string> addresses, int* calls = nullptr) {
  return [addresses, calls](const std::string& host) {
    EXPECT_EQ(host, "localhost");
    if (calls != nullptr) ++*calls;
    return addresses;
  };
}

WSConnectionValidator::Resolver failing() {
  // The return type has to be written out: the body only throws, so it would otherwise be deduced
  // as void and not fit the resolver's type.
  return [](const std::string&) -> std::vector<std::string> {
    throw std::system_error(std::make_error_code(std::errc::host_unreachable), "resolve");
  };
}

// `answer` is in the order the resolver gives, `set` in the order the validator must hold it:
// sorted and without duplicates.
struct LocalCase {
  const char* name;
  bool resolves;  // false: the resolver fails
  std::vector<std::string> answer;
  std::vector<std::string> set;
  std::vector<std::string> local;
  std::vector<std::string> notLocal;
};

class LocalHostSetTest : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalHostSetTest, HoldsWhatLocalhostAnswers) {
  const LocalCase& c = GetParam();
  logger::get_logger("WSConnectionValidator")->set_level(logger::trace);
  LineCapture capture;
  WSConnectionValidator validator(c.resolves ? answering(c.answer) : failing());
  validator.init();
  EXPECT_EQ(validator.addresses(), c.set);
  for (const std::string& address : c.local) EXPECT_TRUE(validator.isLocal(address)) << address;
  for (const std::string& address : c.notLocal) EXPECT_FALSE(validator.isLocal(address)) << address;
  if (c.resolves) {
    std::size_t added = 0;
    // Adds 1 for each line that contains the text and 0 for the others.
    for (const std::string& line : capture.lines()) added += line.find(" to local host set") != std::string::npos;
    EXPECT_EQ(added, c.answer.size());  // one line per result, repeated ones included
  } else {
    // The expected text stops after "resolve" because what follows in the exception's message
    // depends on the platform.
    EXPECT_TRUE(capture.hasLineContaining("Only adding default address: 127.0.0.1. Failed to initialize local IP "
                                          "address set with error: \"resolve"));
  }
}

// Addresses are compared by value and not by spelling, so "0:0::1" matches "::1". A scope id is
// part of the value: "::1%2" and "fe80::1" without its "%3" are not local. An IPv4 address and its
// mapped IPv6 form are different entries, whichever of them was answered.
const LocalCase kSets[] = {
    {"BothLoopbacks", true, {"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}, {"127.0.0.1", "::1", "0:0::1"},
     {"127.0.0.2", "::ffff:127.0.0.1", "192.168.1.10", "::1%2"}},
    {"ResolverFails", false, {}, {"127.0.0.1"}, {"127.0.0.1"}, {"::1", "::ffff:127.0.0.1"}},
    {"Duplicates", true, {"127.0.0.1", "127.0.0.1", "::1"}, {"127.0.0.1", "::1"}, {"127.0.0.1"}, {"10.0.0.1"}},
    {"MappedAnsweredItself", true, {"::ffff:127.0.0.1"}, {"::ffff:127.0.0.1"}, {"::ffff:127.0.0.1"}, {"127.0.0.1"}},
    {"OrderIsV4ByValueThenV6", true, {"fe80::1%3", "::1", "127.0.0.2", "127.0.0.1"},
     {"127.0.0.1", "127.0.0.2", "::1", "fe80::1%3"}, {"fe80::1%3"}, {"fe80::1"}},
};

INSTANTIATE_TEST_SUITE_P(Sets, LocalHostSetTest, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

// The first isLocal() has to resolve by itself since init() was not called; the second must use
// the set already there, so the resolver runs once.
TEST(WSConnectionValidatorTest, IsLocalBeforeInitFillsTheSetOnce) {
  int calls = 0;
  WSConnectionValidator validator(answering({"127.0.0.1", "::1"}, &calls));
  EXPECT_TRUE(validator.isLocal("::1"));
  EXPECT_TRUE(validator.isLocal("127.0.0.1"));
  EXPECT_EQ(calls, 1);
}

// One unusable entry discards the whole answer: the valid "::1" before it is not kept either.
TEST(WSConnectionValidatorTest, AnAnswerThatIsNoAddressFallsBackToTheDefault) {
  WSConnectionValidator validator(answering({"::1", "not-an-address"}));
  validator.init();
  EXPECT_EQ(validator.addresses(), std::vector<std::string>{"127.0.0.1"});
}

// Such text is an error and not merely "not local". It covers a host name, a scope on an IPv4
// address, too few parts and an unknown interface.
TEST(WSConnectionValidatorTest, TextThatIsNoAddressThrows) {
  WSConnectionValidator validator(answering({"127.0.0.1"}));
  validator.init();
  for (const char* text : {"", "localhost", "127.0.0.1%1", "1.2.3", "::1%no-such-interface-x"}) {
    try {
      validator.isLocal(text);
      ADD_FAILURE() << text;
    } catch (const std::system_error& e) {
      // Two error codes are equal only if their category matches as well as their number, so the
      // validator must report this very code.
      EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument)) << text;
    }
  }
}

TEST(WSConnectionValidatorTest, SystemResolverAnswersLoopbackForLocalhost) {
  // Without the address-configured flag every loopback family answers, whatever else is configured.
  const std::vector<std::string> addresses = WSConnectionValidator::resolveHost("localhost", false);
  ASSERT_FALSE(addresses.empty());
  // Either loopback may be missing on a given machine, so the test asks for at least one address
  // and for no others.
  for (const std::string& address : addresses) EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

}  // namespace
