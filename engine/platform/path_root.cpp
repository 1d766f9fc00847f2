/*
 * Tests by text alone whether a path names a root, with one template behind both the UTF-16 and
 * the UTF-8 overload. The optional prefix comes off first, then drive, platform and share roots
 * are tried in turn. What follows the root must pass is_dots, so "C:\.." counts and "C:\x" does
 * not.
 */
#include "engine/platform/path_root.h"

#include <string_view>

namespace {

template <typename C>
bool is_dots(std::basic_string_view<C> s) {
  return s.empty() || (s.size() == 1 && s[0] == '.') || (s.size() == 2 && s[0] == '.' && s[1] == '.');
}

// The prefix must be given in capitals, since only the letters of s are folded, and only a to z.
template <typename C>
bool starts_with_nocase(std::basic_string_view<C> s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= s.size()) return false;
    C c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<C>(c - 'a' + 'A');
    if (c != static_cast<C>(prefix[i])) return false;
  }
  return true;
}

template <typename C>
int32_t is_root(const C* path) {
  if (path == nullptr) return 0;
  std::basic_string_view<C> s(path);
  if (s.size() >= 4 && s[0] == '\\' && s[1] == '\\' && s[2] == '?' && s[3] == '\\') s.remove_prefix(4);
  // Drive root: a letter, ':' and '\'.
  if (s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' &&
      s[2] == '\\') {
    return is_dots(s.substr(3)) ? 1 : 0;
  }
  // This platform's root.
  if (!s.empty() && s[0] == '/') return is_dots(s.substr(1)) ? 1 : 0;
  size_t skip = 0;
  if (starts_with_nocase(s, "UNC\\")) {
    skip = 4;
  } else if (starts_with_nocase(s, "GLOBALROOT\\")) {
    skip = 11;
  } else {
    return 0;
  }
  s.remove_prefix(skip);
  const size_t server_end = s.find(static_cast<C>('\\'));
  if (server_end == std::basic_string_view<C>::npos) return 0;
  // For "UNC\nas\pub\.." the server ends at 3, rest is "pub\..", the share ends at 3 and the ".."
  // behind it passes.
  std::basic_string_view<C> rest = s.substr(server_end + 1);
  const size_t share_end = rest.find(static_cast<C>('\\'));
  if (share_end == 0 || rest.empty()) return 0;  // no share name
  if (share_end == std::basic_string_view<C>::npos) return 1;
  return is_dots(rest.substr(share_end + 1)) ? 1 : 0;
}

}  // namespace

int32_t path_is_root(const char16_t* long_path) { return is_root(long_path); }
int32_t path_is_root(const char* long_path) { return is_root(long_path); }
