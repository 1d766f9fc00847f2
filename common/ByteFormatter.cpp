/*
 * Turns a count into text by walking a table of units from the largest down and stopping at the
 * first one the count reaches. A bit count is first cut to whole bytes and then takes the same
 * path.
 */
#include "common/ByteFormatter.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

namespace {

constexpr std::int32_t kMaxDecimals = 15;

// 10^0 .. 10^15, each exact as a double.
constexpr double kScales[kMaxDecimals + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

struct Unit {
  std::uint64_t bytes;
  const char* suffix;
};

// Must stay in descending order: formatBytes takes the first entry that fits, so with KB in front
// every count from 1024 up would be shown in KB.
constexpr Unit kUnits[] = {{ByteFormatter::TB, " TB"},
                           {ByteFormatter::GB, " GB"},
                           {ByteFormatter::MB, " MB"},
                           {ByteFormatter::KB, " KB"}};

}  // namespace

std::string ByteFormatter::formatBytes(std::uint64_t bytes, std::int32_t decimals) {
  for (const Unit& unit : kUnits) {
    if (bytes < unit.bytes) continue;
    const double scale = kScales[std::clamp(decimals, 0, kMaxDecimals)];
    // Scaling up, rounding and scaling back keeps the wanted places: 1600 bytes with one decimal
    // give 1.5625, then 15.625, 16 and "1.6 KB".
    const double value = std::round(static_cast<double>(bytes) / static_cast<double>(unit.bytes) * scale) / scale;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value << unit.suffix;
    return text.str();
  }
  return std::to_string(bytes) + " B";
}

std::string ByteFormatter::formatBits(std::uint64_t bits, std::int32_t decimals) {
  return formatBytes(bits / B, decimals);
}
