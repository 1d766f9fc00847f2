/*
 * Reads a constants table from a text file and compares it with constants defined in C++. The
 * constructor trims each line, splits it at the bars, and either undoes the quoting of a text or
 * separates a number's kind from its digits. Values stay texts throughout, so a comparison never
 * depends on a number's width or sign. A line that cannot be read ends the construction with an
 * exception naming path and line, so a table object holds a complete read.
 */
#include "tests/userlib/support/ConstantTable.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

namespace userlib_test {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // find_last_not_of gives the index of the last kept character, hence the + 1. It cannot fail
  // here, because the test above has found at least one such character.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// At most `count` fields: the last one keeps every "|" after the one before it.
std::vector<std::string> fields(const std::string& line, std::size_t count) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Stops one field short of count, so the rest of the line stays whole. With count 3, A | B | "x
  // | y" gives A, B and "x | y", bar included. A line with too few bars yields fewer fields, which
  // the constructor checks.
  while (out.size() + 1 < count) {
    const auto bar = line.find('|', start);
    if (bar == std::string::npos) break;
    out.push_back(trimmed(line.substr(start, bar - start)));
    start = bar + 1;
  }
  out.push_back(trimmed(line.substr(start)));
  return out;
}

// The text of a quoted value, its escapes \n \t \" \\ undone; false when it is not one.
bool unquote(const std::string& quoted, std::string& text) {
  // The size test comes first because a lone quote character would count as both the opening and
  // the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  text.clear();
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '\\') {
      // For the four characters "a\" the backslash is at index 2, and 2 + 2 reaches the size: the
      // final quote would be the escaped character, leaving the text unclosed.
      if (i + 2 >= quoted.size()) return false;  // the escaped character lies before the closing quote
      switch (quoted[++i]) {
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        default: return false;
      }
    }
    text += c;
  }
  return true;
}

}  // namespace

// The pair FixKeys and TEXT gives CSharp_FixKeys_TEXT_get; "-" and FIX_CHARS give
// CSharp_FIX_CHARS_get.
std::string TableConstant::exportName() const {
  return "CSharp_" + (cls == "-" ? member : cls + "_" + member) + "_get";
}

const ConstantTable& ConstantTable::library() {
  static const ConstantTable table(TESSARIN_CONSTANT_TABLE);
  return table;
}

ConstantTable::ConstantTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string line;
  // The number also advances for skipped lines, so an error names the line as an editor counts it.
  for (int number = 1; std::getline(in, line); ++number) {
    line = trimmed(line);
    // Drops blank lines, comments and lines whose first field is "class", before the three-field
    // check that they need not meet.
    if (line.empty() || line[0] == '#' || fields(line, 2)[0] == "class") continue;
    const std::vector<std::string> f = fields(line, 3);
    const std::string where = path + ":" + std::to_string(number);
    if (f.size() != 3) throw std::runtime_error(where + ": not class | member | value");
    TableConstant constant{f[0], f[1], "str", ""};
    // Starts as a text and becomes a number only if unquoting fails; kind and value are then both
    // replaced, so nothing unquote left behind survives.
    if (!unquote(f[2], constant.value)) {
      const auto blank = f[2].find(' ');
      if (blank == std::string::npos) throw std::runtime_error(where + ": a value neither text nor number");
      // The first blank divides the field: i64 -5 becomes kind "i64" and value "-5".
      constant.kind = f[2].substr(0, blank);
      constant.value = trimmed(f[2].substr(blank));
    }
    constants_.push_back(constant);
  }
}

std::map<std::string, std::size_t> ConstantTable::membersPerClass() const {
  std::map<std::string, std::size_t> counts;
  for (const TableConstant& c : constants_) ++counts[c.cls];
  return counts;
}

// Works in two directions: each defined constant is looked up in the table, then, if complete, the
// table's members of this class are looked up among the defined ones. An empty result means
// agreement. Kinds are not compared, only the value texts.
std::vector<std::string> ConstantTable::differences(const std::string& cls, const std::vector<DefinedConstant>& defined,
                                                    bool complete) const {
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const DefinedConstant& d : defined) {
    listed.insert(d.member);
    const auto found = std::find_if(constants_.begin(), constants_.end(),
                                    [&](const TableConstant& c) { return c.cls == cls && c.member == d.member; });
    if (found == constants_.end()) {
      out.push_back(d.member + ": not in the table");
    } else if (found->value != d.value) {
      out.push_back(d.member + ": \"" + d.value + "\" here, \"" + found->value + "\" in the table");
    }
  }
  if (complete) {
    for (const TableConstant& c : constants_) {
      if (c.cls == cls && !listed.count(c.member)) out.push_back(c.member + ": not defined");
    }
  }
  return out;
}

}  // namespace userlib_test
