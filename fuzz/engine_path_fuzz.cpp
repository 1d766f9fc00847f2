// Engine path text from outside (manifest names, properties, peers' host lines): the normal form,
// the absolute test, slash stripping, the wildcard match, the lossless UTF-8 intake, the long-path
// form and the containment check.
//
// The input is a pattern, a NUL byte and a name (a missing NUL: the whole input is both).
// Properties: UTF-8 -> UTF-16 -> UTF-8 gives back the bytes; the normal form has no separator run
// after its root, no '/' when '/' is a separator, at most 1023 bytes, and is its own normal form; a
// name without wildcard characters matches itself and "*" matches every name; a long form starts with
// "\\?\\", has no empty, "." or ".." component, and is inside itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/fs_long_path.h"
#include "engine/platform/fs_path_text.h"
#include "engine/platform/path_match.h"
#include "engine/platform/path_normalize.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_normal_form(const std::string& text) {
  for (int strip = 0; strip < 2; ++strip) {
    for (int slash = 0; slash < 2; ++slash) {
      char out[PATH_BUFFER_SIZE];
      const int32_t count = path_normalize_ex(text.c_str(), out, strip, slash);
      check(count >= 1);
      const std::string normal(out);
      check(normal.size() <= 1023);
      if (slash) check(normal.find('/') == std::string::npos);
      const size_t root = normal.compare(0, 2, "\\\\") == 0 ? 2 : 1;
      if (normal.size() > root) check(normal.find("\\\\", root) == std::string::npos);
      char again[PATH_BUFFER_SIZE];
      check(path_normalize_ex(normal.c_str(), again, strip, slash) == count || normal.size() == 1023);
      check(std::string(again) == normal);
      check(path_normalize_ex(text.c_str(), nullptr, strip, slash) == count);
    }
  }
  path_is_absolute(text.c_str());
  char stripped[PATH_BUFFER_SIZE];
  if (path_strip_slashes(stripped, text.c_str()) == 0) {
    const std::string s(stripped);
    check(!s.empty() && s.front() != '/' && s.front() != '\\' && s.back() != '/' && s.back() != '\\');
  }
}

void check_long_form(const std::u16string& wide, const std::string& utf8) {
  char16_t out[FS_LONG_PATH_CAPACITY];
  const int32_t length = fs_long_path(wide.c_str(), out, FS_LONG_PATH_CAPACITY);
  if (length <= 0) return;
  const std::u16string long_form(out, static_cast<size_t>(length));
  check(long_form.compare(0, 5, u"\\\\?\\\\") == 0);
  const std::u16string rest = long_form.substr(4);
  check(rest.find(u"\\\\") == std::u16string::npos && rest.find(u'/') == std::u16string::npos);
  const std::u16string with_end = rest + u"\\";
  check(with_end.find(u"\\.\\") == std::u16string::npos && with_end.find(u"\\..\\") == std::u16string::npos);
  check(fs_path_is_inside(utf8.c_str(), utf8.c_str()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string pattern = input.substr(0, split);
  const std::string name = split == std::string::npos ? pattern : std::string(input.c_str() + split + 1);

  std::u16string wide_pattern, wide_name;
  fs_text_to_utf16(pattern.c_str(), wide_pattern, static_cast<size_t>(-1));
  fs_text_to_utf16(name.c_str(), wide_name, static_cast<size_t>(-1));
  check(fs_text_from_utf16(wide_pattern) == pattern);
  check(fs_text_from_utf16(wide_name) == name);

  path_match(wide_pattern.c_str(), wide_name.c_str());
  check(path_match(u"*", wide_name.c_str()) == 1);
  if (wide_name.find_first_of(u"*?[\\") == std::u16string::npos)
    check(path_match(wide_name.c_str(), wide_name.c_str()) == 1);

  check_normal_form(pattern);
  if (wide_name.size() <= FS_PATH_UNITS) check_long_form(wide_name, name);
  return 0;
}
