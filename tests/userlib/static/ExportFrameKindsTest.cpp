// The frame's reports reach the callback registered for their kind, in the registration functions'
// order; a kind outside the registered ones reports as Application (exceptions) or Argument
// (argument exceptions).

#include "tests/userlib/static/RecordingFrame.h"
#include "userlib/exports/ExportFrame.h"

namespace userlib_test {
namespace {

using ExportFrameKindsTest = RecordingFrameTest;

TEST_F(ExportFrameKindsTest, EachKindReachesItsOwnCallback) {
  // The index of a name is the numeric value cast to the enum below, so the order is part of what
  // is tested: 2 has to arrive as "DivideByZero".
  const char* const names[] = {"Application", "Arithmetic", "DivideByZero", "IndexOutOfRange",
                               "InvalidCast", "InvalidOperation", "IO", "NullReference",
                               "OutOfMemory", "Overflow", "System"};
  for (int kind = 0; kind <= 10; ++kind) {
    // Emptied in each round, so the one-element comparison also shows that a kind reaches no
    // second callback.
    recorder().clear();
    userlib::setPendingException(static_cast<userlib::UiExceptionKind>(kind), "m");
    // This form takes no parameter name, so the report's third field is empty rather than an empty
    // text.
    EXPECT_EQ(recorder().reports, std::vector<Report>{Report({names[kind], std::string("m"), std::nullopt})});
  }
  const char* const argumentNames[] = {"Argument", "ArgumentNull", "ArgumentOutOfRange"};
  for (int kind = 0; kind <= 2; ++kind) {
    recorder().clear();
    userlib::setPendingArgumentException(static_cast<userlib::UiArgumentExceptionKind>(kind), "m", "p");
    EXPECT_EQ(recorder().reports,
              std::vector<Report>{Report({argumentNames[kind], std::string("m"), std::string("p")})});
  }
}

TEST_F(ExportFrameKindsTest, KindsOutsideTheTableFallBack) {
  // 11 is the first value past the eleven kinds, while -1 tests the lower bound, which a check
  // against the upper end alone would miss.
  for (int kind : {11, -1, 1000}) {
    recorder().clear();
    userlib::setPendingException(static_cast<userlib::UiExceptionKind>(kind), "m");
    EXPECT_EQ(recorder().reports, std::vector<Report>{Report::application("m")}) << kind;
  }
  // The argument kinds end at 2, so 3 is the nearest value outside. The fallback changes only the
  // kind: message and parameter still arrive.
  for (int kind : {3, -1}) {
    recorder().clear();
    userlib::setPendingArgumentException(static_cast<userlib::UiArgumentExceptionKind>(kind), "m", "p");
    EXPECT_EQ(recorder().reports, std::vector<Report>{Report({"Argument", std::string("m"), std::string("p")})})
        << kind;
  }
}

}  // namespace
}  // namespace userlib_test
