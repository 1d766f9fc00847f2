/*
 * Converts path text between NUL-terminated UTF-8 and UTF-16, in both directions. The decoder
 * measures one sequence at a time, so a byte it refuses is escaped alone and decoding resumes at
 * the very next byte. The encoder tests for a surrogate pair first, then for an escaped byte, and
 * replaces the surrogates that are left. No state is kept between calls.
 */
#include "engine/platform/fs_path_text.h"

#include <cstdint>

namespace {

constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at p (1-4), or 0 when the byte there does not start one.
size_t sequence_length(const unsigned char* p, uint32_t& code) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  size_t length;
  uint32_t minimum;
  // C0 and C1 could only begin overlong forms and F5 upward would pass U+10FFFF, so they are
  // refused as lead bytes, like the continuation bytes 80 to BF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, minimum = 0x80, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, minimum = 0x800, code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, minimum = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
    code = (code << 6) | (p[i] & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 80 decodes to 0, below the minimum 0x800; ED A0
  // 80 to the surrogate D800; F4 90 80 80 to 0x110000.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool fs_text_to_utf16(const char* text, std::u16string& out, size_t max_units) {
  out.clear();
  if (!text) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    uint32_t code = 0;
    const size_t length = sequence_length(p, code);
    if (length == 0) {
      out += static_cast<char16_t>(kEscapeBase + *p);
      ++p;
    } else if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 here: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
      // give DE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
      p += length;
    } else {
      out += static_cast<char16_t>(code);
      p += length;
    }
    // Tested after each append, so out holds at most two units too many when this refuses.
    if (out.size() > max_units) return false;
  }
  return true;
}

std::string fs_text_from_utf16(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    const char16_t unit = *p;
    // The pair test must precede the escape test, because DC80 to DCFF are also valid second
    // halves. Reading p[1] is in bounds: at the last unit it is the terminator.
    if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (p[1] - 0xDC00));
      ++p;
    } else if (unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
      out += static_cast<char>(unit - kEscapeBase);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::string fs_text_from_utf16(const std::u16string& text) { return fs_text_from_utf16(text.c_str()); }

size_t fs_text_length(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}
