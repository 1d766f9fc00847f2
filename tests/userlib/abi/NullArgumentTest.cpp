// Every generated export with a nullable argument (a text or a class taken by reference or by value),
// called with that argument null: exactly one ArgumentNull report with the argument's text and no
// parameter name, no string handed back, and the neutral result. Exports with several nullable
// arguments are also called with all of them null, and report only the first.
//
// The cases come from the generator (userlib_null_cases.inc), so every row added to the export table
// is covered. The other arguments are a live-looking handle (zeroed bytes that must stay zero), "" or
// 0: a wrapper reports a null argument before it touches any other.

#include <cstdint>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

alignas(64) unsigned char liveObject[256];
void* const kLiveHandle = liveObject;

struct NullCase {
  const char* exportName;
  const char* argument;  // the null one ("all": every nullable argument)
  const char* message;
  std::uint64_t (*call)(void* function);  // the result as a number (0 for none)
};

void PrintTo(const NullCase& c, std::ostream* out) { *out << c.exportName << "(" << c.argument << ")"; }

const NullCase kNullCases[] = {
#include "userlib_null_cases.inc"
};

class NullArgumentTest : public AbiTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullArgumentTest, ReportsTheArgumentsTextOnceAndReturnsTheNeutralResult) {
  const NullCase& c = GetParam();
  void* function = UserLibrary::get().symbol(c.exportName);
  ASSERT_NE(function, nullptr) << c.exportName << " is not exported";
  EXPECT_EQ(c.call(function), 0u);
  EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull(c.message)});
  EXPECT_TRUE(recorder().strings.empty());
  for (unsigned char byte : liveObject) ASSERT_EQ(byte, 0) << "the call wrote through another argument";
}

INSTANTIATE_TEST_SUITE_P(Exports, NullArgumentTest, ::testing::ValuesIn(kNullCases), [](const auto& info) {
  return std::string(info.param.exportName) + "_" + info.param.argument;
});

}  // namespace
}  // namespace userlib_test
