/*
 * Normalises engine paths as text and converts them for Linux. long_form does the work for every
 * entry: it gathers the names in a vector, starting with the current folder for a relative path,
 * and joins them behind the prefix. The native form is that result without the prefix and with '/'
 * separators, and the containment check compares two native forms.
 */
#include "engine/platform/fs_long_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_path_text.h"

namespace {

const char16_t kLongPrefix[] = u"\\\\?\\";
constexpr size_t kLongPrefixLength = 4;

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// A text shorter than four units simply compares unequal.
bool has_long_prefix(const std::u16string& path) { return path.compare(0, kLongPrefixLength, kLongPrefix) == 0; }

// Splits text into its names, applying "." and ".." lexically on top of `parts`.
void push_components(const std::u16string& text, size_t from, std::vector<std::u16string>& parts) {
  size_t i = from;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    // Empty after trailing separators, in which case no name is added.
    if (end > i) {
      const std::u16string name = text.substr(i, end - i);
      if (name == u"..") {
        // With nothing left to remove, ".." is dropped, which keeps the result at or below the
        // root. With a and b in parts, "..\c" leaves a and c.
        if (!parts.empty()) parts.pop_back();
      } else if (name != u".") {
        parts.push_back(name);
      }
    }
    i = end;
  }
}

// The long form as a string: 0, or an engine error number.
int32_t long_form(const char16_t* path, std::u16string& result) {
  if (!path || !*path) return ERR_RT_EINVAL;
  const std::u16string text(path);
  if (text.size() > FS_PATH_UNITS) return ERR_RT_ENAMETOOLONG;
  std::vector<std::u16string> parts;
  size_t from = 0;
  if (has_long_prefix(text)) {
    // What follows the prefix counts as absolute, even without a leading separator.
    from = kLongPrefixLength;
  } else if (!is_separator(text[0])) {
    std::string cwd(4096, '\0');
    while (!::getcwd(&cwd[0], cwd.size())) {
      // ERANGE means the buffer was too small; it doubles from 4096 up to 1 MiB before giving up.
      if (errno != ERANGE || cwd.size() >= (1u << 20)) return fs_error_from_errno(errno);
      cwd.resize(cwd.size() * 2);
    }
    std::u16string base;
    if (!fs_text_to_utf16(cwd.c_str(), base, 1u << 20)) return ERR_RT_ENAMETOOLONG;
    push_components(base, 0, parts);
  }
  push_components(text, from, parts);
  result.assign(kLongPrefix);
  // The root has no names, so it needs its one separator added here.
  if (parts.empty()) result += u'\\';
  for (const auto& part : parts) {
    result += u'\\';
    result += part;
  }
  return 0;
}

}  // namespace

int32_t fs_long_path(const char16_t* path, char16_t* out, int32_t capacity) {
  if (!out || capacity < 16) {
    err_set_last(ERR_RT_EINVAL, ERR_KIND_RUNTIME);
    return 0;
  }
  std::u16string result;
  int32_t error = long_form(path, result);
  // Equal length fails too, because the NUL needs a unit: capacity 16 takes at most 15.
  if (error == 0 && result.size() >= static_cast<size_t>(capacity)) error = ERR_RT_ENAMETOOLONG;
  if (error != 0) {
    err_set_last(error, ERR_KIND_RUNTIME);
    return 0;
  }
  // copy writes no terminator, hence the next line.
  result.copy(out, result.size());
  out[result.size()] = 0;
  return static_cast<int32_t>(result.size());
}

int32_t fs_native_path_w(const char16_t* path, std::string& native) {
  std::u16string result;
  const int32_t error = long_form(path, result);
  if (error != 0) return error;
  if (result.size() >= static_cast<size_t>(FS_LONG_PATH_CAPACITY)) return ERR_RT_ENAMETOOLONG;
  // Cuts only the four prefix units. The separator after them stays and becomes the leading '/':
  // "\\?\\a\b" ends as "/a/b".
  std::u16string plain = result.substr(kLongPrefixLength);
  for (auto& c : plain)
    if (c == u'\\') c = u'/';
  native = fs_text_from_utf16(plain);
  return 0;
}

int32_t fs_native_path(const char* path, std::string& native) {
  if (!path || !*path) return ERR_RT_EINVAL;
  std::u16string wide;
  if (!fs_text_to_utf16(path, wide)) return ERR_RT_ENAMETOOLONG;
  return fs_native_path_w(wide.c_str(), native);
}

// Both paths are normalised first, so ".." in either is already applied when they are compared.
int32_t fs_path_is_inside(const char* folder, const char* path) {
  std::string base, target;
  if (fs_native_path(folder, base) != 0 || fs_native_path(path, target) != 0) return 0;
  // The root needs its own case: its '/' is already the separator, so the test below would look
  // one unit too far.
  if (base == "/") return 1;
  if (target.compare(0, base.size(), base) != 0) return 0;
  // The prefix must end at a whole name. For folder "/a/b", the path "/a/bc" has 'c' at index 4
  // and is outside, while "/a/b/c" has '/' there and is inside.
  return target.size() == base.size() || target[base.size()] == '/' ? 1 : 0;
}
