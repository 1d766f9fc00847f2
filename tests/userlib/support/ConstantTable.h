#pragma once
// The user library's constants table (userlib/exports/constant_table.txt) as the tests read it: its
// own small reader, apart from the generator's, so that a value the generator would spell wrongly in
// C++ shows as a difference. Only the member lines are kept; the class lines' sources do not matter
// to a test, which compares what the C++ code or the library gives with the table's values.
//
// A number keeps its decimal text, so that every value, text or number, compares as a text.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace userlib_test {

struct TableConstant {
  std::string cls;     // "-" for a constant at namespace level
  std::string member;
  std::string kind;    // "str", "i32", "u32", "i64" or "u64"
  std::string value;   // the text, or the number in decimal

  // CSharp_<cls>_<member>_get, or CSharp_<member>_get for "-".
  std::string exportName() const;
};

// One constant as a class written in C++ defines it, for ConstantTable::differences.
struct DefinedConstant {
  DefinedConstant(const char* name, const char* text) : member(name), value(text) {}
  template <typename Number, typename = std::enable_if_t<std::is_integral_v<Number>>>
  DefinedConstant(const char* name, Number number) : member(name), value(std::to_string(number)) {}

  std::string member;
  std::string value;
};

class ConstantTable {
 public:
  // The library's table (TESSARIN_CONSTANT_TABLE), read once.
  static const ConstantTable& library();

  // Throws std::runtime_error naming the line that it cannot read.
  explicit ConstantTable(const std::string& path);

  const std::vector<TableConstant>& constants() const { return constants_; }
  std::map<std::string, std::size_t> membersPerClass() const;

  // Where the constants that C++ defines for `cls` differ from the table: "<member>: <value> here,
  // <value> in the table", "<member>: not in the table", and, when `complete` (the list is every
  // member the class should have), "<member>: not defined" for each table member not listed.
  std::vector<std::string> differences(const std::string& cls, const std::vector<DefinedConstant>& defined,
                                       bool complete) const;

 private:
  std::vector<TableConstant> constants_;
};

}  // namespace userlib_test
