// The callback variants the generator writes, compiled from the fixture table's director lines over
// userlib_fixture::Handler and linked with the library's frame: each reach (the class's own, pure, only
// through the variant), each result kind, by-value copies, the destructor's statement, and a handle
// that is no variant.

#include <string>

#include "tests/userlib/static/ExportFixture.h"
#include "tests/userlib/static/RecordingFrame.h"

namespace userlib_test {
namespace {

using GeneratedDirectorsTest = RecordingFrameTest;

struct Seen {
  std::string describe;  // what the describe callback answers
  void* copy = nullptr;
  std::string copied;
  std::int32_t allows = 0;
};
Seen seen;

std::string text(void* uiString) {
  std::string value = textOf(uiString);
  recorder().strings.clear();
  return value;
}

TEST_F(GeneratedDirectorsTest, EachReachWithAndWithoutItsCallback) {
  userlib_fixture::Base base("ab");
  void* handler = CSharp_new_FixHandler();
  EXPECT_EQ(text(CSharp_FixHandler_describe(handler, &base)), "own ab+");
  EXPECT_EQ(CSharp_FixHandler_allows(handler, 1), 0);
  CSharp_FixHandler_take(handler, &base);
  EXPECT_EQ(reports(), std::vector<Report>{Report::application("Attempt to invoke pure virtual method FixHandler::take")});
  recorder().clear();

  seen = Seen{"mine", nullptr, "", 7};
  CSharp_FixHandler_director_connect(
      handler, [](void*) { return seen.describe.c_str(); },
      [](void* copy) {
        seen.copy = copy;
        seen.copied = static_cast<userlib_fixture::Base*>(copy)->label;
      },
      [](std::int32_t size) { return size == 2 ? seen.allows : 0; });
  EXPECT_EQ(text(CSharp_FixHandler_describe(handler, &base)), "mine");
  // The class's own describe asks allows through its slot: the callback answers 7 for 2, true.
  EXPECT_EQ(text(CSharp_FixHandler_describeSwigExplicitFixHandler(handler, &base)), "own ab+");
  EXPECT_EQ(CSharp_FixHandler_allows(handler, 2), 1);
  EXPECT_EQ(CSharp_FixHandler_allowsSwigExplicitFixHandler(handler, 1), 0);
  CSharp_FixHandler_take(handler, &base);
  EXPECT_NE(seen.copy, &base);
  EXPECT_EQ(seen.copied, "ab");
  EXPECT_TRUE(reports().empty());

  const int before = userlib_fixture::Handler::destroyedWhole;
  CSharp_delete_FixHandler(handler);
  EXPECT_EQ(userlib_fixture::Handler::destroyedWhole, before + 1) << "the variant's destructor runs stop() first";
}

TEST_F(GeneratedDirectorsTest, AHandleThatIsNoVariant) {
  struct Plain : userlib_fixture::Handler {
    void take(userlib_fixture::Base) override {}
  } plain;
  userlib_fixture::Base base("a");
  CSharp_FixHandler_director_connect(&plain, [](void*) { return "stored"; }, nullptr, nullptr);
  EXPECT_EQ(text(CSharp_FixHandler_describe(&plain, &base)), "own a-");
  EXPECT_EQ(CSharp_FixHandler_allows(&plain, 2), 0);
  EXPECT_EQ(CSharp_FixHandler_allowsSwigExplicitFixHandler(&plain, 2), 0);
  EXPECT_EQ(reports(), std::vector<Report>(2, Report::application("not a callback object")));
}

}  // namespace
}  // namespace userlib_test
