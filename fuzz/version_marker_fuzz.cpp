// The version marker search over a program file's bytes (platform/VersionMarker.h).
//
// Properties: the bytes cut into pieces anywhere give the same marker as in one piece; a marker found
// is one to kVersionMarkerSlotSize digits and points, the first a digit, and stands in the bytes right
// after the key.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/VersionMarker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t pieceSize = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  platform::VersionMarkerSearch whole;
  whole.feed(bytes);
  const std::string found = whole.finish();

  platform::VersionMarkerSearch pieces;
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize)
    if (!pieces.feed(std::string_view(bytes).substr(at, pieceSize))) break;
  FUZZ_CHECK(pieces.finish() == found);

  if (found.empty()) return 0;
  FUZZ_CHECK(found.size() <= platform::kVersionMarkerSlotSize);
  FUZZ_CHECK(found.front() >= '0' && found.front() <= '9');
  FUZZ_CHECK(found.find_first_not_of("0123456789.") == std::string::npos);
  FUZZ_CHECK(bytes.find(platform::kVersionMarkerKey + found) != std::string::npos);
  return 0;
}
