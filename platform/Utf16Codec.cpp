/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. decodeOne does all the reading
 * of UTF-8, so utf8ToUtf16 and isWellFormedUtf8 agree on what is malformed; the first puts U+FFFD
 * there and goes on, the second stops. The two append helpers do no checking and rely on their
 * callers for a valid code point.
 */
#include "platform/Utf16Codec.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Above U+FFFF the 20 bits left after the subtraction are split in two halves of 10: U+1F600
    // gives 0xF600, so the pair D83D DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the sequence at s[i] into cp and moves i past it, by the Unicode "maximal subpart" rule: a
// lead byte followed by fewer valid continuation bytes than it needs is one malformed sequence of the
// bytes consumed so far. False for a malformed sequence.
bool decodeOne(const unsigned char* s, std::size_t n, std::size_t& i, char32_t& cp) {
  const unsigned char b = s[i];
  if (b < 0x80) {
    cp = b;
    ++i;
    return true;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
  // C0 and C1 could only start overlong forms and F5 to FF nothing up to U+10FFFF, so they fall to
  // the last branch with the stray continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    // The narrowed second byte keeps out overlong forms (E0, F0) and values above U+10FFFF (F4).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return false;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (j >= n || s[j] < min || s[j] > max) {
      // The byte that did not fit is left for the next call: E2 82 41 gives one U+FFFD and then
      // "A".
      i = j;
      return false;
    }
    cp = (cp << 6) | (s[j] & 0x3F);
  }
  i = j;
  return true;
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  // Enough for any input, as no sequence gives more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp;
    appendUtf16(out, decodeOne(s, utf8.size(), i, cp) ? cp : kReplacement);
  }
  return out;
}

bool isWellFormedUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    if (!decodeOne(s, text.size(), i, cp)) return false;
  }
  return true;
}

std::string utf16ToUtf8(const std::u16string& utf16) {
  std::string out;
  out.reserve(utf16.size());
  const std::size_t n = utf16.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace platform
