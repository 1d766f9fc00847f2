/*
 * Resolves a path with a work list: resolvePath moves components from `pending` to `done`, and
 * puts a link's target back at the front of `pending`, so links inside targets go through the same
 * loop. isSameOrBelow compares names first and asks the file system only when they differ.
 */
#include "platform/ResolvedPath.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/TextPieces.h"

namespace platform {

namespace {

constexpr int kMostLinks = 40;

std::deque<std::string> components(const std::string& text) {
  const std::vector<std::string> parts = nonEmptyPieces(text, "/");
  return std::deque<std::string>(parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string text;
  for (const std::string& part : parts) text += "/" + part;
  return text;
}

// The link's target, or false when `path` is not a link (or cannot be read as one).
bool linkTarget(const std::string& path, std::string& target) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  // readlink adds no terminating NUL, so the returned length marks the end of the target.
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  if (length <= 0) return false;
  target.assign(buffer.data(), static_cast<std::size_t>(length));
  return true;
}

}  // namespace

bool resolvePath(const std::string& path, std::string& resolved) {
  if (path.empty() || path.front() != '/') return false;
  std::deque<std::string> pending = components(path);
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to drop, so "/.." stays "/".
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    std::string target;
    // With /a/b a link to "../x", "/a/b/c" has `done` [a, b] here; b is dropped, `pending` becomes
    // [.., x, c], and the result is /x/c.
    if (!linkTarget(joined(done), target)) continue;
    // The 40th link is still followed; the 41st fails and leaves `resolved` untouched.
    if (++links > kMostLinks) return false;
    done.pop_back();
    if (!target.empty() && target.front() == '/') done.clear();
    const std::deque<std::string> more = components(target);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  resolved = joined(done);
  return true;
}

bool isSameOrBelow(const std::string& path, const std::string& folder) {
  const std::deque<std::string> parts = components(path), base = components(folder);
  // Whole components keep "/ab" from counting as below "/a"; the base "/" has none, so every path
  // matches it.
  if (parts.size() >= base.size()) {
    bool same = true;
    for (std::size_t i = 0; i < base.size() && same; ++i) same = parts[i] == base[i];
    if (same) return true;
  }
  struct stat folderStat {};
  if (::stat(folder.c_str(), &folderStat) != 0) return false;
  std::vector<std::string> prefix;
  for (const std::string& part : parts) {
    prefix.push_back(part);
    struct stat st {};
    if (::stat(joined(prefix).c_str(), &st) != 0) break;
    if (st.st_dev == folderStat.st_dev && st.st_ino == folderStat.st_ino) return true;
  }
  return false;
}

}  // namespace platform
