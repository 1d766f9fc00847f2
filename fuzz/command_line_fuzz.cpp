// Splitting of command-line texts into arguments by the Microsoft C runtime rules.
//
// Properties: splitting never throws; every argument list quoted by those rules and joined with blanks
// splits back into the same list; splitting the quoted form of a split result gives that result.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/CommandLine.h"

namespace {

// The quoting that the rules read back exactly: the argument in double quotes, each run of backslashes
// before a quote (or before the closing quote) doubled, and each quote escaped.
std::string quoted(const std::string& argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + quoted(argument);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> arguments(input.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& argument : arguments) argument = input.ConsumeRandomLengthString(40);
  FUZZ_CHECK(platform::splitCommandLineArguments(joined(arguments)) == arguments);

  const std::vector<std::string> split = platform::splitCommandLineArguments(input.ConsumeRemainingBytesAsString());
  FUZZ_CHECK(platform::splitCommandLineArguments(joined(split)) == split);
  return 0;
}
