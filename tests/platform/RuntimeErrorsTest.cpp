/*
 * Pins the exception type and exact message for a bad map key and for unparsable or out-of-range
 * numbers; parsing skips leading blanks and ignores trailing letters, so " 42abc" gives 42.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/RuntimeErrors.h"
#include "tests/support/ErrorOf.h"

TEST(RuntimeErrors, WindowsRuntimeTexts) {
  EXPECT_EQ(errorOf<std::out_of_range>([] { platform::throwInvalidMapKey(); }), "invalid map<K, T> key");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { platform::stoi("x"); }), "invalid stoi argument");
  EXPECT_EQ(errorOf<std::out_of_range>([] { platform::stoi("99999999999"); }), "stoi argument out of range");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { platform::stoll(""); }), "invalid stoll argument");
  EXPECT_EQ(platform::stoi(" 42abc"), 42);
}
