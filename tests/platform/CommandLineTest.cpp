// The command-line text of a program's arguments: quoted only where the Microsoft C runtime rules need
// it, and split back into the same arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CommandLine.h"

TEST(CommandLineText, QuotedOnlyWhereNeededAndSplitBack) {
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--autoRestart"}, "--autoRestart"},
      {{"--commit=fullExeInstall", "--checkRunning"}, "--commit=fullExeInstall --checkRunning"},
      {{"a b"}, "\"a b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{""}, "\"\""},
      {{"a", "", "b"}, "a \"\" b"},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"\""}, R"("\"")"},
      {{R"(C:\path\)"}, R"(C:\path\)"},            // backslashes without a quote after them are literal
      {{R"(C:\my path\)"}, R"("C:\my path\\")"},   // doubled before the closing quote
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(tesclient://x/?msg={"files":["a b"]})"}, R"("tesclient://x/?msg={\"files\":[\"a b\"]}")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::joinCommandLineArguments(c.arguments), c.text);
    EXPECT_EQ(platform::splitCommandLineArguments(c.text), c.arguments) << c.text;
  }
}
