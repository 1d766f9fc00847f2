// The size formatter through the built library: byte and bit counts as the user interface shows them,
// and numbers of decimals outside 0..15 taken as the nearest of the two.

#include <cstdint>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

using SizeTextTest = AbiTest;

TEST_F(SizeTextTest, BytesAndBits) {
  struct Case {
    bool bits;
    std::uint64_t count;
    std::int32_t decimals;
    const char* text;
  };
  const Case cases[] = {
      {false, 1536, 2, "1.5 KB"},
      {false, 1048575, 2, "1024 KB"},
      {false, 1234567, 2, "1.18 MB"},
      {false, 1234567, 9, "1.17737 MB"},
      {false, UINT64_MAX, 0, "1.67772e+07 TB"},
      {false, 1023, 3, "1023 B"},
      {false, 1024, 3, "1 KB"},
      {false, 1234567, -1, "1 MB"},
      {false, 1234567, 100, "1.17737 MB"},
      {true, 8192, 0, "1 KB"},
      {true, 7, 2, "0 B"},
      {true, 8 * 1536, -1, "2 KB"},
  };
  void* formatter = ABI(CSharp_new_ByteFormatter)();
  ASSERT_NE(formatter, nullptr);
  for (const Case& c : cases) {
    void* text = c.bits ? ABI(CSharp_ByteFormatter_formatBits)(formatter, c.count, c.decimals)
                        : ABI(CSharp_ByteFormatter_formatBytes)(formatter, c.count, c.decimals);
    EXPECT_EQ(textOf(text), c.text) << (c.bits ? "bits " : "bytes ") << c.count << ", " << c.decimals;
  }
  ABI(CSharp_delete_ByteFormatter)(formatter);
  ABI(CSharp_delete_ByteFormatter)(nullptr);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace userlib_test
