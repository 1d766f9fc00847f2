// The constants through the built library: every row of the constants table read back through its
// getter, read as its kind (a getter of the wrong width shows as another number), the number of
// members of each table, and the values whose exact bytes the user interface relies on.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

#include "tests/userlib/abi/AbiTest.h"
#include "tests/userlib/support/ConstantTable.h"

namespace userlib_test {
namespace {

using KeyTablesTest = AbiTest;

// The address comes from a lookup by name and carries no type, so the caller picks Number from the
// row's kind. The decimal text lets every width be compared with the table's value as a string.
template <typename Number>
std::string numberThrough(void* getter) {
  return std::to_string(reinterpret_cast<Number (*)()>(getter)());
}

// The getter's result as the table writes it.
std::string valueThrough(void* getter, const std::string& kind) {
  // A text getter returns what the string callback handed back, so its result goes through textOf
  // instead of being read as a number.
  if (kind == "str") return textOf(reinterpret_cast<void* (*)()>(getter)());
  if (kind == "i32") return numberThrough<std::int32_t>(getter);
  if (kind == "u32") return numberThrough<std::uint32_t>(getter);
  if (kind == "i64") return numberThrough<std::int64_t>(getter);
  if (kind == "u64") return numberThrough<std::uint64_t>(getter);
  // A kind without a branch above is never called through a guessed signature. A kind "f64", for
  // example, gives "<kind f64>", which fails the comparison and shows what is missing.
  return "<kind " + kind + ">";
}

TEST_F(KeyTablesTest, EveryGetterReturnsItsTableValue) {
  const auto& constants = ConstantTable::library().constants();
  // Without this check an empty table would pass, since the loop below would compare nothing.
  ASSERT_FALSE(constants.empty());
  for (const TableConstant& c : constants) {
    void* getter = UserLibrary::get().symbol(c.exportName().c_str());
    // This has to be an ASSERT because the next step calls through the pointer. The first missing
    // export therefore ends the test, while a wrong value only marks its row and the loop goes on.
    ASSERT_NE(getter, nullptr) << c.exportName() << " is not exported";
    EXPECT_EQ(valueThrough(getter, c.kind), c.value) << c.exportName();
  }
  EXPECT_TRUE(reports().empty());
}

TEST_F(KeyTablesTest, EachTableHasItsMembers) {
  const std::map<std::string, std::size_t> expected = {
      {"MessageKeys", 152}, {"UserCommandKeys", 20}, {"AppGuiKeys", 17},    {"AutoDeliveryGuiKeys", 13},
      {"-", 15},            {"message", 8},          {"DialogFactory", 2}, {"ByteFormatter", 5},
      {"AppTransferEventIdentifier", 6}};
  // Whole maps are compared, so a missing class, an extra class and a changed count all fail.
  // Adding or removing a constant means changing its count here as well as the table.
  EXPECT_EQ(ConstantTable::library().membersPerClass(), expected);
  for (const TableConstant& c : ConstantTable::library().constants()) {
    if (c.cls == "-") {
      // The 6 is the length of "_CHARS" and has to follow the suffix if that changes.
      EXPECT_EQ(c.member.substr(c.member.size() - 6), "_CHARS") << c.member;
    }
  }
}

TEST_F(KeyTablesTest, ValuesTheUserInterfaceReliesOn) {
  struct TextCase {
    const char* name;
    void* (*getter)();
    std::string text;
  };
  // The first text is built with an explicit length, so exactly six bytes are expected.
  // ERROR_CODE_KEY and ERROR_CODE_VALUE really do share the text "code"; neither row is a copying
  // slip.
  const TextCase cases[] = {
      {"BROWSER_DELIMITER", ABI(CSharp_AppGuiKeys_BROWSER_DELIMITER_get), std::string("\x0A\x09\x09\x20\x2D\x20", 6)},
      {"PAIRS_AFTER_COLLISION_VALUE", ABI(CSharp_MessageKeys_PAIRS_AFTER_COLLISION_VALUE_get), "[]"},
      {"ERROR_CODE_KEY", ABI(CSharp_MessageKeys_ERROR_CODE_KEY_get), "code"},
      {"ERROR_CODE_VALUE", ABI(CSharp_MessageKeys_ERROR_CODE_VALUE_get), "code"},
      // One member name, two tables, two values.
      {"AppGuiKeys WARN_ICON_KEY", ABI(CSharp_AppGuiKeys_WARN_ICON_KEY_get), "displayWarningIcon"},
      {"UserCommandKeys WARN_ICON_KEY", ABI(CSharp_UserCommandKeys_WARN_ICON_KEY_get), "display_warning_icon"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(textOf(c.getter()), c.text) << c.name;

  // The port stands between the two parts, so part 1 must end with the space before it and part 2
  // must begin with the full stop after it. Joining them here shows a lost or doubled character at
  // either seam.
  const std::string quitError = textOf(ABI(CSharp_AppGuiKeys_ERROR_QUITTING_APP_VALUE_PART1_get)()) + "10001" +
                                textOf(ABI(CSharp_AppGuiKeys_ERROR_QUITTING_APP_VALUE_PART2_get)());
  EXPECT_EQ(quitError,
            "Tessarin App websocket connection is in a bad state - cannot communicate via localhost port 10001. "
            "Please see the Tessarin App Troubleshooting docs for more information");

  // These two look at the declared return types at compile time, which the value checks below
  // cannot do. The TB value, 1099511627776 or 2 to the 40th, does not fit in 32 bits.
  static_assert(std::is_same_v<decltype(CSharp_ByteFormatter_TB_get()), std::uint64_t>, "64-bit units");
  static_assert(std::is_same_v<decltype(CSharp_message_FIRST_PART_NUMBER_get()), std::int32_t>, "32-bit number");
  EXPECT_EQ(ABI(CSharp_ByteFormatter_B_get)(), 8u);
  EXPECT_EQ(ABI(CSharp_ByteFormatter_TB_get)(), 1099511627776u);
  EXPECT_EQ(ABI(CSharp_message_FIRST_PART_NUMBER_get)(), 1);
  EXPECT_TRUE(reports().empty());
}

TEST_F(KeyTablesTest, TableObjectsAreMadeAndFreed) {
  struct Table {
    const char* name;
    void* (*make)();
    void (*free)(void*);
  };
  const Table tables[] = {
      {"MessageKeys", ABI(CSharp_new_MessageKeys), ABI(CSharp_delete_MessageKeys)},
      {"UserCommandKeys", ABI(CSharp_new_UserCommandKeys), ABI(CSharp_delete_UserCommandKeys)},
      {"AppGuiKeys", ABI(CSharp_new_AppGuiKeys), ABI(CSharp_delete_AppGuiKeys)},
      {"AutoDeliveryGuiKeys", ABI(CSharp_new_AutoDeliveryGuiKeys), ABI(CSharp_delete_AutoDeliveryGuiKeys)},
  };
  // Each object goes back to the delete export of its own class. A null result from make needs no
  // ASSERT, because the delete exports must accept null anyway, as the second call to free checks.
  for (const Table& t : tables) {
    void* object = t.make();
    EXPECT_NE(object, nullptr) << t.name;
    t.free(object);
    t.free(nullptr);
  }
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace userlib_test
