#include "engine/platform/path_normalize.h"

#include <cstring>
#include <string>

#include "engine/platform/fs_path_text.h"

namespace {

constexpr size_t kMaxOutput = PATH_BUFFER_SIZE - 1;

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Bytes a character takes in UTF-8: a surrogate pair 4 (taken together), an escaped byte 1, any
// other lone surrogate 3 (it becomes U+FFFD). `units` is how many UTF-16 units the character spans.
size_t utf8_size(const char16_t* p, size_t& units) {
  const char16_t c = p[0];
  units = 1;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    units = 2;
    return 4;
  }
  if (c >= 0xDC80 && c <= 0xDCFF) return 1;
  return 3;
}

// Normalises src into out; returns the component count. The output holds at most kMaxOutput UTF-16
// units, or, with utf8_limit, as many characters as fit kMaxOutput bytes of UTF-8 (so the UTF-8
// forms are never cut after the trailing separator has been dealt with).
int32_t normalize(const char16_t* src, std::u16string& out, bool strip, bool slash, bool utf8_limit) {
  out.clear();
  if (!src) return 0;
  auto separator = [slash](char16_t c) { return c == u'\\' || (slash && c == u'/'); };
  size_t i = 0;
  if (is_letter(src[0]) && src[1] == u':') {
    out = {src[0], u':', u'\\'};
    i = 2;
    if (separator(src[i])) ++i;
  } else if (separator(src[0])) {
    out = u"\\";
    i = 1;
    if (separator(src[1])) {
      out += u'\\';
      i = 2;
    }
  }
  size_t used = out.size();  // the prefix is ASCII: one byte per unit
  int32_t count = 1;
  while (src[i]) {
    if (separator(src[i])) {
      ++i;
      if (!out.empty() && out.back() == u'\\') continue;
      if (used + 1 > kMaxOutput) break;
      out += u'\\';
      ++used;
      ++count;
      continue;
    }
    size_t units = 1;
    const size_t cost = utf8_limit ? utf8_size(src + i, units) : 1;
    if (used + cost > kMaxOutput) break;
    out.append(src + i, units);
    used += cost;
    i += units;
  }
  if (count > 1 && !out.empty() && out.back() == u'\\') {
    --count;
    if (strip) out.pop_back();
  }
  return count;
}

void store_utf8(const std::u16string& text, char* dst) {
  const std::string utf8 = fs_text_from_utf16(text);
  std::memcpy(dst, utf8.c_str(), utf8.size() + 1);
}

bool take_in(const char* src, std::u16string& wide) {
  if (!src) return false;
  // No limit here: the normal form stops at 1023 units itself.
  fs_text_to_utf16(src, wide, static_cast<size_t>(-1));
  return true;
}

}  // namespace

int32_t path_normalize_w(const char16_t* src, char16_t* dst, int32_t strip, int32_t slash) {
  std::u16string out;
  const int32_t count = normalize(src, out, strip != 0, slash != 0, false);
  if (dst) {
    out.copy(dst, out.size());
    dst[out.size()] = 0;
  }
  return count;
}

int32_t path_normalize_ex(const char* src, char* dst, int32_t strip, int32_t slash) {
  std::u16string wide, out;
  const int32_t count = take_in(src, wide) ? normalize(wide.c_str(), out, strip != 0, slash != 0, true) : 0;
  if (dst) store_utf8(out, dst);
  return count;
}

int32_t path_normalize(const char* src, char* dst, int32_t strip) { return path_normalize_ex(src, dst, strip, 1); }

int32_t path_is_absolute(const char* path) {
  std::u16string wide, out;
  if (!take_in(path, wide)) return 0;
  normalize(wide.c_str(), out, false, true, true);
  if (!out.empty() && out[0] == u'\\') return 1;
  return out.size() > 1 && is_letter(wide[0]) && wide[1] == u':' ? 1 : 0;
}

int32_t path_strip_slashes(char* dst, const char* src) {
  if (!src || !*src) return -1;
  std::string text(src, strnlen(src, kMaxOutput));
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == '/' || text[begin] == '\\')) ++begin;
  while (end > begin && (text[end - 1] == '/' || text[end - 1] == '\\')) --end;
  const size_t length = end - begin;
  if (dst) {
    std::memmove(dst, text.data() + begin, length);
    dst[length] = 0;
  }
  return length >= 1 && length <= kMaxOutput - 1 ? 0 : -1;
}
