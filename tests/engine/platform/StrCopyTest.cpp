/*
 * Checks that str_copy cuts a text to its field, terminates it and answers the uncut length, which
 * is 0 for a null source.
 */
#include "engine/platform/str_copy.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(StrCopy, CopiesWhatFitsAlwaysTerminatedAndAnswersTheWholeLength) {
  struct Case {
    const char* source;
    size_t size;
    const char* kept;
    size_t answer;
  } cases[] = {
      {"host", 8, "host", 4}, {"hostname", 8, "hostnam", 8}, {"abc", 1, "", 3}, {"", 4, "", 0}, {nullptr, 4, "", 0},
  };
  for (const auto& c : cases) {
    char field[8];
    // Filled so that a missing terminator would show.
    std::memset(field, 'x', sizeof field);
    EXPECT_EQ(str_copy(field, c.size, c.source), c.answer) << (c.source ? c.source : "null");
    EXPECT_STREQ(field, c.kept);
  }
}
