// The file dialog script: a script read into its showings and steps, and each kind of fault refused
// with a text that says where it is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileDialogBackend.h"
#include "platform/FileDialogScript.h"

namespace {

using Kind = platform::FileDialogStep::Kind;

TEST(FileDialogScript, ReadsEveryStep) {
  std::vector<platform::FileDialogShowing> showings;
  // The raw string hands both backslashes to the JSON parser, which reads them as one, matching
  // the escaped C++ literals below.
  ASSERT_EQ(platform::parseFileDialogScript(R"({"showings": [
      {"steps": [{"folder": "C:\\Users"}, {"select": ["a", "b"]}, {"select": []}, {"button": 5}, {"hold": true},
                 {"end": "ok"}, {"end": "cancel"}, {"end": "fail"}, {"end": -5}, {"end": 2147943623}],
       "chosen": "C:\\Users\\a"},
      {"fail": "options"}]})", showings),
            "");
  // Fatal, like the step count below, because the checks after them index into the lists.
  ASSERT_EQ(showings.size(), 2u);
  const auto& steps = showings[0].steps;
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps[0].kind, Kind::folder);
  EXPECT_EQ(steps[0].folder, "C:\\Users");
  EXPECT_EQ(steps[1].kind, Kind::select);
  EXPECT_EQ(steps[1].items, (std::vector<std::string>{"a", "b"}));
  // An empty selection is still a step of its own, with no items.
  EXPECT_TRUE(steps[2].items.empty());
  EXPECT_EQ(steps[3].kind, Kind::button);
  EXPECT_EQ(steps[3].controlId, 5u);
  EXPECT_EQ(steps[4].kind, Kind::hold);
  // Results of steps 5 to 9, in script order. The last is written unsigned in the script:
  // 2147943623 - 4294967296 = -2147023673, the same 32 bits as a signed value, which must equal
  // the cancelled result.
  const std::int32_t ends[] = {platform::kDialogOk, platform::kDialogCancelled, platform::kDialogFailed, -5,
                               platform::kDialogCancelled};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(steps[5 + i].kind, Kind::end);
    EXPECT_EQ(steps[5 + i].result, ends[i]) << i;
  }
  EXPECT_EQ(showings[0].chosen, "C:\\Users\\a");
  EXPECT_EQ(showings[0].fail, "");
  // A missing "chosen" stays unset, while a missing "fail" reads as an empty text.
  EXPECT_FALSE(showings[1].chosen);
  EXPECT_TRUE(showings[1].steps.empty());
  EXPECT_EQ(showings[1].fail, "options");
}

TEST(FileDialogScript, FaultsSayWhere) {
  // Each script is paired with a piece of the expected message. Positions in messages count from
  // 1, so the bare 3 after a valid showing is reported as showing 2. The result code 4294967296 is
  // 2^32, one more than 32 bits can hold. A repeated member counts as a JSON fault, not as a
  // showing's fault.
  const std::pair<const char*, const char*> cases[] = {
      {"", "not JSON: "},
      {"[]", "not an object of one member \"showings\", a list"},
      {R"({"showings": [], "more": 1})", "not an object of one member \"showings\", a list"},
      {R"({"showings": [{"steps": []}, 3]})", "showing 2 is not an object"},
      {R"({"showings": [{"step": []}]})", "showing 1: unknown member \"step\""},
      {R"({"showings": [{"steps": {}}]})", "showing 1 \"steps\" is not a list"},
      {R"({"showings": [{"steps": [{"end": "ok"}, {"click": 5}]}]})", "showing 1, step 2: unknown step \"click\""},
      {R"({"showings": [{"steps": [{"end": "ok", "hold": true}]}]})", "showing 1, step 1 is not an object of one member"},
      {R"({"showings": [{"steps": [{"end": "maybe"}]}]})", "showing 1, step 1 \"end\" is not \"ok\", \"cancel\", \"fail\" or a 32-bit result code"},
      {R"({"showings": [{"steps": [{"end": 4294967296}]}]})", "a 32-bit result code"},
      {R"({"showings": [{"steps": [{"select": ["a", 2]}]}]})", "showing 1, step 1 \"select\" item 2 is not a text"},
      {R"({"showings": [{"steps": [{"button": -1}]}]})", "step 1 \"button\" is not a control id"},
      {R"({"showings": [{"steps": [{"hold": false}]}]})", "step 1 \"hold\" is not true"},
      {R"({"showings": [{"fail": "show"}]})", "showing 1 \"fail\" is not \"create\", \"subscribe\", \"options\" or \"button\""},
      {R"({"showings": [{"chosen": 1}]})", "showing 1 \"chosen\" is not a text"},
      {R"({"showings": [{"chosen": "a", "chosen": "b"}]})", "not JSON: "},
  };
  for (const auto& [script, fault] : cases) {
    // Starts with one element so that the emptiness check below proves a failed parse clears the
    // list, even when earlier showings or steps were valid.
    std::vector<platform::FileDialogShowing> showings(1);
    const std::string error = platform::parseFileDialogScript(script, showings);
    // A substring match, because the text after "not JSON: " is left open and some cases give only
    // the end of the message.
    EXPECT_NE(error.find(fault), std::string::npos) << script << ": " << error;
    EXPECT_TRUE(showings.empty()) << script;
  }
}

}  // namespace
