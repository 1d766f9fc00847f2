/*
 * Turns address bytes in network order into text, building it in a local buffer first. The family
 * picks one of two formatters, and both print through a small writer that keeps its position and
 * notes when something was cut. The caller's buffer is written only once the whole text is known
 * to fit, so a failed call leaves it as it was.
 */
#include "engine/platform/net_ntop.h"

#include <cstdio>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_pton.h"

namespace {

// Appends printf output to a fixed buffer; full is set when anything was cut.
struct text_writer {
  char* out;
  size_t size;
  size_t used = 0;
  bool full = false;

  void put(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    if (full) return;
    const int n = std::snprintf(out + used, size - used, format, a, b, c, d);
    // snprintf returns the length it wanted without the NUL, so a result equal to the room left
    // already means a cut.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      full = true;
      return;
    }
    used += static_cast<size_t>(n);
  }
};

void put_ipv4(text_writer& w, const uint8_t* b) { w.put("%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

void put_ipv6(text_writer& w, const uint8_t* b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  int run_start = -1;
  int run_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  // The run must be exactly six groups, or five before ffff: ::1 has a run of seven and stays
  // hexadecimal.
  if (run_start == 0 && (run_length == 6 || (run_length == 5 && groups[5] == 0xffff))) {
    w.put(run_length == 6 ? "::" : "::ffff:", 0);
    put_ipv4(w, b + 12);
    return;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == run_start) {
      w.put("::", 0);
      i += run_length - 1;
      continue;
    }
    // "::" already ends in a colon, so the group behind it gets none: in 2001:db8::1 the run is
    // groups 2 to 6 and group 7 prints as a bare 1.
    const bool after_run = run_start >= 0 && i == run_start + run_length;
    w.put(i == 0 || after_run ? "%x" : ":%x", groups[i]);
  }
}

}  // namespace

char* net_ntop(int32_t family, const void* address, char* text, size_t size) {
  if (family != NET_FAMILY_IPV4 && family != NET_FAMILY_IPV6) {
    err_set_last(ERR_RT_EAFNOSUPPORT, ERR_KIND_RUNTIME);
    return nullptr;
  }
  char buffer[NET_NTOP_MAX];
  text_writer w{buffer, sizeof buffer};
  const auto* bytes = static_cast<const uint8_t*>(address);
  if (family == NET_FAMILY_IPV4)
    put_ipv4(w, bytes);
  else
    put_ipv6(w, bytes);
  if (text == nullptr || w.full || w.used + 1 > size) {
    err_set_last(ERR_RT_ENOSPC, ERR_KIND_RUNTIME);
    return nullptr;
  }
  std::memcpy(text, buffer, w.used + 1);
  return text;
}
