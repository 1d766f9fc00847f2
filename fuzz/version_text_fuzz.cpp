// Version texts (at most three numbers joined by ".").
//
// Properties: split gives at most three numbers; join(split(x)) is a normal form: normalizing it
// again changes nothing and splits to the same numbers; join of any numbers splits back to them.
// isNewer is a strict order: never both ways, never of a text and itself, and the same for the
// normal forms of its two texts.

#include <cstdint>
#include <string>
#include <vector>

#include "common/VersionChecker.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::uint32_t> numbers(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& number : numbers) number = input.ConsumeIntegral<std::uint32_t>();
  FUZZ_CHECK(VersionChecker::split(VersionChecker::join(numbers)) == numbers);

  const std::string other = input.ConsumeRandomLengthString(32);
  const std::string text = input.ConsumeRemainingBytesAsString();
  const std::vector<std::uint32_t> parts = VersionChecker::split(text);
  FUZZ_CHECK(parts.size() <= 3);
  const std::string normal = VersionChecker::normalize(text);
  FUZZ_CHECK(VersionChecker::normalize(normal) == normal);
  FUZZ_CHECK(VersionChecker::split(normal) == parts);

  const bool newer = VersionChecker::isNewer(text, other);
  FUZZ_CHECK(!(newer && VersionChecker::isNewer(other, text)));
  FUZZ_CHECK(!VersionChecker::isNewer(text, text));
  FUZZ_CHECK(newer == VersionChecker::isNewer(normal, VersionChecker::normalize(other)));
  return 0;
}
