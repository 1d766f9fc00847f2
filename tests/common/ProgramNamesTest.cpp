/*
 * Feeds parseProgramNames colon-separated lists of program=name entries and compares the four
 * resulting names, or the complete message of the std::runtime_error, with a table row. Each check
 * streams the text it parsed, so a failing row can be told from the others.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/ProgramNames.h"
#include "tests/support/ErrorOf.h"

namespace {

TEST(ProgramNames, TheVariableNamesSomeOrAllProgramsAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    ProgramNames names;
  };
  // Supplies the expected name for every program that a row's text leaves out.
  const ProgramNames own;
  // The expected names stand in the order app, client, user, watchdog, whatever the order in the
  // text. Only the first "=" splits an entry, so "client=a=b" names the client "a=b".
  const Case valid[] = {
      {"", own},
      {"app=A.exe", {"A.exe", own.client, own.user, own.watchdog}},
      {"watchdog=W-1.exe:app=A-1.exe:user=U 1.exe:client=C.exe", {"A-1.exe", "C.exe", "U 1.exe", "W-1.exe"}},
      {"client=a=b", {own.app, "a=b", own.user, own.watchdog}},
  };
  for (const Case& c : valid) {
    const ProgramNames names = parseProgramNames(c.text);
    EXPECT_EQ(names.app, c.names.app) << c.text;
    EXPECT_EQ(names.client, c.names.client) << c.text;
    EXPECT_EQ(names.user, c.names.user) << c.text;
    EXPECT_EQ(names.watchdog, c.names.watchdog) << c.text;
  }

  const std::pair<const char*, const char*> invalid[] = {
      {"app", "\"app\" is no entry of the form program=name"},
      {"app=A.exe:", "\"\" is no entry of the form program=name"},
      {"app=", "\"\" is no file name"},
      {"app=..", "\"..\" is no file name"},
      {"app=../x.exe", "\"../x.exe\" is no file name"},
      {"App=A.exe", "\"App\" is no program (app, client, user, watchdog)"},
      {"user=A.exe:user=B.exe", "\"user\" is given twice"},
  };
  for (const auto& [text, why] : invalid)
    EXPECT_EQ(errorOf<std::runtime_error>([&] { parseProgramNames(text); }),
              std::string("TESSARIN_PROGRAM_NAMES is not valid: ") + why)
        << text;
}

}  // namespace
