// The reader of the files property: lists as the transfer library joins them (every name followed by
// backslash, backslash, 'n') come back name for name, UNC paths and names holding "\n" included; the
// older forms still read; an entry that does not fit the buffer is cut but its length is whole.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/prop_files.h"

namespace {

// Every entry of the text, empty ones included.
std::vector<std::string> entries(const std::string& text) {
  std::vector<std::string> found;
  const char* at = text.c_str();
  char out[1024];
  int32_t length = sizeof out;
  while ((at = prop_next_files_entry(at, out, &length)) != nullptr) {
    EXPECT_EQ(length, static_cast<int32_t>(strlen(out)));
    found.emplace_back(out);
    length = sizeof out;
  }
  return found;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\\\\n";
  return text;
}

TEST(PropFiles, ListsJoinedByTheLibraryComeBackWhole) {
  const std::string unc = "\\\\nas01\\share\\f.txt";
  const std::vector<std::vector<std::string>> lists = {
      {unc},
      {"\\new"},
      {"a\\nb"},
      {"C:\\dir\\"},  // a trailing backslash before the separator
      {unc, "\\new"},
      {"a\\nb", unc, "\\new"},
      {},
  };
  for (const auto& names : lists) EXPECT_EQ(entries(joined(names)), names) << joined(names);
}

TEST(PropFiles, OlderFormsAndEmptyEntries) {
  const struct {
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {
      {"a\\nb", {"a", "b"}},  // backslash, 'n'
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"C:\\x\\\\nD:\\y", {"C:\\x", "D:\\y"}},  // no separator after the last name
      {"\\\\n", {""}},
      {"\\\\n\\\\n", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries(c.text), c.entries) << c.text;
  EXPECT_EQ(prop_next_files_entry(nullptr, nullptr, nullptr), nullptr);

  char small[4];
  int32_t length = sizeof small;
  const char* rest = prop_next_files_entry("abcdefgh\\\\nz", small, &length);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(length, 8);
  EXPECT_STREQ(rest, "z");
  length = 0;
  EXPECT_STREQ(prop_next_files_entry("\\\\nas01\\\\nz", nullptr, &length), "z");  // no buffer: the length only
  EXPECT_EQ(length, 7);
}

}  // namespace
