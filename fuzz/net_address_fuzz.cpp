// Address texts both ways: whatever 16 or 4 bytes net_ntop writes, net_pton reads back to the same
// bytes; and every text net_pton accepts is written by net_ntop in a form that parses to the same
// bytes again. The first byte chooses the family (even IPv4, odd IPv6); the rest is bytes or text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/net_ntop.h"
#include "engine/platform/net_pton.h"

namespace {

void round_trip(int32_t family, const uint8_t* bytes, size_t length) {
  char text[NET_NTOP_MAX];
  if (net_ntop(family, bytes, text, sizeof text) == nullptr) abort();
  if (std::strlen(text) >= NET_NTOP_MAX) abort();
  uint8_t parsed[16] = {};
  if (net_pton(family, text, parsed) != 1 || std::memcmp(parsed, bytes, length) != 0) abort();
  // A buffer one byte short of the text is refused, never overrun.
  char tight[NET_NTOP_MAX];
  if (net_ntop(family, bytes, tight, std::strlen(text)) != nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t family = (data[0] & 1) != 0 ? NET_FAMILY_IPV6 : NET_FAMILY_IPV4;
  const size_t length = family == NET_FAMILY_IPV6 ? 16 : 4;
  if (size - 1 >= length) round_trip(family, data + 1, length);

  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  uint8_t address[16] = {};
  if (net_pton(family, text.c_str(), address) == 1) round_trip(family, address, length);
  return 0;
}
