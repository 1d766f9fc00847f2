// What the built library exports (its defined dynamic symbols, as `nm -D --defined-only` lists them)
// against the checked-in list of the library's 568 export names: the two sets are equal. The names a
// user interface binds to are the interface's own: the operator exports carry three underscores
// between class and operation, and no name holds four.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include "tests/userlib/abi/UserLibrary.h"

namespace {

std::set<std::string> listedNames(std::size_t& lines) {
  std::ifstream in(TESSARIN_EXPORT_NAMES);
  std::set<std::string> names;
  std::string line;
  lines = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++lines;
    names.insert(line);
  }
  return names;
}

TEST(ExportNames, TheListHoldsEveryExportOnce) {
  std::size_t lines = 0;
  const std::set<std::string> names = listedNames(lines);
  EXPECT_EQ(lines, 568u);
  EXPECT_EQ(names.size(), lines) << "a name is listed twice";
  std::size_t registrations = 0;
  for (const std::string& name : names) {
    const bool registration = name.rfind("SWIGRegister", 0) == 0 && name.size() > 28 &&
                              name.compare(name.size() - 16, 16, "_TessarinUserLib") == 0;
    registrations += registration ? 1 : 0;
    EXPECT_TRUE(registration || name.rfind("CSharp_", 0) == 0) << name;
  }
  EXPECT_EQ(registrations, 4u);
}

// The defined dynamic symbols of the built library.
std::set<std::string> exportedNames() {
  const std::string command = std::string("nm -D --defined-only '") + TESSARIN_USERLIB + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";

  std::set<std::string> exported;
  std::istringstream lines_in(output);
  std::string line;
  while (std::getline(lines_in, line)) {
    // "<address> <type> <name>"
    const auto space = line.rfind(' ');
    if (space != std::string::npos) exported.insert(line.substr(space + 1));
  }
  return exported;
}

TEST(ExportNames, TheLibraryExportsOnlyListedNames) {
  std::size_t lines = 0;
  const std::set<std::string> listed = listedNames(lines);
  const std::set<std::string> exported = exportedNames();
  for (const std::string& name : exported) {
    EXPECT_TRUE(listed.count(name)) << "exported but not on the list: " << name;
  }
  for (const std::string& name : listed) EXPECT_TRUE(exported.count(name)) << "listed but not exported: " << name;
  EXPECT_EQ(exported.size(), 568u);
}

// Written out by hand from the interface's names, not from the list: a list made by the same join
// as the library would agree with it.
TEST(ExportNames, TheOperatorExportsCarryThreeUnderscores) {
  const char* const operators[] = {
      "CSharp_TransferId___eq__",
      "CSharp_SessionEvent___assign__",
      "CSharp_SystemStatusEvent___assign__",
      "CSharp_AppTransferEventIdentifier___assign__",
      "CSharp_AppTransferEvent___assign__",
      "CSharp_AppTransferProgressEvent___assign__",
      "CSharp_UserCommandMessage___assign__",
      "CSharp_SessionMessage___assign__",
  };
  const std::set<std::string> exported = exportedNames();
  for (const char* name : operators) {
    EXPECT_TRUE(exported.count(name)) << name << " is not exported";
    EXPECT_NE(userlib_test::UserLibrary::get().symbol(name), nullptr) << name << " is not found by dlsym";
  }
  for (const std::string& name : exported)
    EXPECT_EQ(name.find("____"), std::string::npos) << "four underscores in a row: " << name;
}

}  // namespace
