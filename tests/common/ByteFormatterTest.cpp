/*
 * Pins the text that byte and bit counts are turned into. The tables sit on the edges where unit,
 * rounding and number of digits change: the unit is picked from the unrounded count in steps of
 * 1024, then the number is rounded, and trailing zeros are dropped. Further tests cover bit counts
 * and a global locale with another decimal sign.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <locale>
#include <string>

#include "common/ByteFormatter.h"

namespace {

struct SizeCase {
  std::uint64_t bytes;
  std::int32_t decimals;
  const char* text;
};

TEST(ByteFormatter, FormatBytes) {
  const SizeCase cases[] = {
      {0, 5, "0 B"},
      {0, 0, "0 B"},
      {1023, 2, "1023 B"},
      {1023, 0, "1023 B"},
      {1024, 2, "1 KB"},
      {1536, 2, "1.5 KB"},
      {1048575, 2, "1024 KB"},  // 1023.999 KB rounds up, the unit stays
      {1572864, 1, "1.5 MB"},
      {1280, 1, "1.3 KB"},  // 1.25: halves go away from zero
      {1610612736, 2, "1.5 GB"},
      {1649267441664, 2, "1.5 TB"},
      {123456789, 2, "117.74 MB"},
      {123456789, 0, "118 MB"},
      {1048576, 1, "1 MB"},
      {2560, 0, "3 KB"},  // 2.5: halves go away from zero
      // The unit is chosen before rounding.
      {1073741823, 2, "1024 MB"},
      {1073741824, 2, "1 GB"},
      {1099511627775, 2, "1024 GB"},
      {1099511627776, 2, "1 TB"},
      // Six significant digits, then the exponent form.
      {135742165137783521ull, 2, "123457 TB"},  // 123456.78 TB
      {1099511627776000000ull, 0, "1e+06 TB"},
      {UINT64_MAX, 15, "1.67772e+07 TB"},
      // Decimals outside 0..15 are clamped: never "nan" or "inf".
      {1536, -1, "2 KB"},
      {1536, INT32_MIN, "2 KB"},
      {1536, 16, "1.5 KB"},
      {1536, INT32_MAX, "1.5 KB"},
      {UINT64_MAX, INT32_MAX, "1.67772e+07 TB"},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(ByteFormatter::formatBytes(c.bytes, c.decimals), c.text) << c.bytes << " bytes, " << c.decimals;
  }
}

TEST(ByteFormatter, FormatBitsDropsTheRemainderAndNamesBytes) {
  EXPECT_EQ(ByteFormatter::formatBits(12, 2), "1 B");
  // 8 * 1536 + 7 = 12295 bits; the seven left over don't make a byte, so 1536 bytes remain.
  EXPECT_EQ(ByteFormatter::formatBits(8 * 1536 + 7, 2), "1.5 KB");
  EXPECT_EQ(ByteFormatter::formatBits(UINT64_MAX, 0), "2.09715e+06 TB");
}

struct CommaDecimals : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(ByteFormatter, TextDoesNotFollowTheGlobalLocale) {
  // The locale takes ownership of the facet, so there is no delete.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
  const std::string text = ByteFormatter::formatBytes(1536, 2);
  // Restored before the check, so the comma doesn't reach the output of other tests.
  std::locale::global(previous);
  EXPECT_EQ(text, "1.5 KB");
}

}  // namespace
