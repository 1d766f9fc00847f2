/*
 * Reads numeric address texts into network-order bytes with hand-written parsers, one per family.
 * The IPv6 parser hands a dotted tail to the IPv4 one, which is why the latter insists on reaching
 * the end of the text. The socket address form clears and labels the platform structure, then lets
 * the plain parser fill in the address field.
 */
#include "engine/platform/net_pton.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"

namespace {

// Writes each part as soon as its separator is seen, so out may be partly filled when the result
// is false. Leading zeros are accepted and read as decimal: 010 is ten.
bool parse_ipv4(const char* text, uint8_t out[4]) {
  int part = 0;
  int digits = 0;
  unsigned value = 0;
  for (const char* p = text;; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return false;
      ++digits;
    } else if (*p == '.' || *p == '\0') {
      if (digits == 0 || part > 3) return false;
      out[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
      if (*p == '\0') break;
    } else {
      return false;
    }
  }
  return part == 4;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects the groups without the gap in bytes and spreads them over out at the end, so out is
// untouched when the text is refused.
bool parse_ipv6(const char* text, uint8_t out[16]) {
  uint8_t bytes[16] = {};
  int count = 0;       // bytes filled
  int gap = -1;        // where "::" stands, in bytes
  const char* p = text;
  if (p[0] == ':') {
    if (p[1] != ':') return false;
    gap = 0;
    p += 2;
    if (*p == '\0') {
      memset(out, 0, 16);
      return true;
    }
  }
  for (;;) {
    // One group, or the dotted IPv4 tail.
    const char* start = p;
    unsigned value = 0;
    int digits = 0;
    while (hex_value(*p) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(*p));
      if (++digits > 4) return false;
      ++p;
    }
    if (*p == '.') {
      // The loop above has already eaten the first decimal part as hexadecimal digits, so the tail
      // is parsed again from start. It needs four free bytes, hence at most 12 before it.
      if (count > 12) return false;
      uint8_t v4[4];
      if (!parse_ipv4(start, v4)) return false;
      memcpy(bytes + count, v4, 4);
      count += 4;
      break;
    }
    // No digits here means a stray separator, such as the third colon of 1:::2.
    if (digits == 0 || count > 14) return false;
    bytes[count++] = static_cast<uint8_t>(value >> 8);
    bytes[count++] = static_cast<uint8_t>(value & 0xFF);
    if (*p == '\0') break;
    if (*p != ':') return false;
    ++p;
    if (*p == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++p;
      if (*p == '\0') break;
    } else if (*p == '\0') {
      return false;  // a trailing single ':'
    }
  }
  if (gap < 0) {
    if (count != 16) return false;
    memcpy(out, bytes, 16);
    return true;
  }
  if (count > 14) return false;  // "::" must stand for at least one group
  memset(out, 0, 16);
  memcpy(out, bytes, static_cast<size_t>(gap));
  const int tail = count - gap;
  // The bytes after the gap move to the end: 1::2 has gap 2 and count 4, so its tail of 2 lands in
  // bytes 14 and 15.
  memcpy(out + 16 - tail, bytes + gap, static_cast<size_t>(tail));
  return true;
}

}  // namespace

int32_t net_pton(int32_t family, const char* text, void* address) {
  if (family != NET_FAMILY_IPV4 && family != NET_FAMILY_IPV6) {
    err_set_last(ERR_RT_EAFNOSUPPORT, ERR_KIND_RUNTIME);
    return -1;
  }
  if (text == nullptr || address == nullptr) return 0;
  if (family == NET_FAMILY_IPV4) return parse_ipv4(text, static_cast<uint8_t*>(address)) ? 1 : 0;
  return parse_ipv6(text, static_cast<uint8_t*>(address)) ? 1 : 0;
}

int32_t net_text_to_sockaddr(const char* text, struct sockaddr* address, int32_t family) {
  if (address == nullptr) return -1;
  if (family == NET_FAMILY_IPV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(address);
    // Clearing also leaves the port at zero; callers that need one set it after this call.
    memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    // An invalid text gives 0 from net_pton and becomes -1 here, so success is 0 in this function
    // but 1 in that one.
    return net_pton(family, text, &in->sin_addr) == 1 ? 0 : -1;
  }
  if (family == NET_FAMILY_IPV6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
    memset(in6, 0, sizeof *in6);
    in6->sin6_family = AF_INET6;
    return net_pton(family, text, &in6->sin6_addr) == 1 ? 0 : -1;
  }
  err_set_last(ERR_RT_EAFNOSUPPORT, ERR_KIND_SOCKET);
  return -1;
}
