#pragma once
// ByteFormatter: a byte or bit count as a short text with a power-of-two unit ("1.5 KB", "117.74 MB"),
// for sizes and rates shown to the user (the watched-folder progress, the browser transfers' rates,
// the desktop user interface through the user library).
//
// The unit is the largest of TB, GB, MB and KB (2^40, 2^30, 2^20, 2^10 bytes) that the count reaches,
// else B. Below 1024 the text is the exact count and " B". Otherwise the count over the unit, rounded
// to `decimals` places (halves away from zero), is written as a text stream writes a double by
// default: at most six significant digits, no trailing zeros, the exponent form from 10^6 on (only
// terabyte values get there). The unit is chosen before rounding, so 1048575 bytes are "1024 KB".
//
// Guarantees: every count gives a finite number and its unit. The number of decimals is clamped to
// 0..15: a negative one counts as 0, a larger one as 15 (more places than the six digits can show
// change nothing, and the scale 10^decimals stays far from overflowing to infinity). The text never
// depends on the global locale. No state: the functions are static, and an object may be made for
// the callers that hold one.

#include <cstdint>
#include <string>

class ByteFormatter {
 public:
  static constexpr std::uint64_t B = 8;  // bits per byte
  static constexpr std::uint64_t KB = 1024;
  static constexpr std::uint64_t MB = 1048576;
  static constexpr std::uint64_t GB = 1073741824;
  static constexpr std::uint64_t TB = 1099511627776;

  virtual ~ByteFormatter() = default;

  static std::string formatBytes(std::uint64_t bytes, std::int32_t decimals);
  // formatBytes of bits / B, the remainder dropped: the text names bytes.
  static std::string formatBits(std::uint64_t bits, std::int32_t decimals);
};
