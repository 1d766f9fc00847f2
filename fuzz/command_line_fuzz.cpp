// Splitting of command-line texts into arguments by the Microsoft C runtime rules.
//
// Properties: splitting never throws; every argument list joined by joinCommandLineArguments (quoted
// only where needed) splits back into the same list; splitting the joined form of a split result gives
// that result, and joining it again gives the same text.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> arguments(input.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& argument : arguments) argument = input.ConsumeRandomLengthString(40);
  FUZZ_CHECK(platform::splitCommandLineArguments(platform::joinCommandLineArguments(arguments)) == arguments);

  const std::vector<std::string> split = platform::splitCommandLineArguments(input.ConsumeRemainingBytesAsString());
  const std::string text = platform::joinCommandLineArguments(split);
  FUZZ_CHECK(platform::splitCommandLineArguments(text) == split);
  FUZZ_CHECK(platform::joinCommandLineArguments(platform::splitCommandLineArguments(text)) == text);
  return 0;
}
