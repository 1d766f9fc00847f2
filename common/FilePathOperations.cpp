/*
 * Resolves path texts by editing the text and tells their kinds apart. resolvePath puts the
 * current folder before a relative text, cuts off the drive, root or server prefix, and folds "."
 * and ".." on a stack of elements. The file system is asked only for the current folder, so links
 * named in the text stay as written. The home drive is the last resort when no folder or prefix
 * can be had. isSameOrInside then compares such results byte by byte.
 */
#include "common/FilePathOperations.h"

#include <cwctype>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/MultiByteString.h"
#include "common/PathSeparators.h"
#include "common/WinAppPathResolver.h"
#include "logging/Logger.h"

namespace {

// The drive used when HOMEDRIVE cannot be read: none, so the home drive is the root "/".
const char* const kDefaultHomeDrive = "";

// rfind from position 0 can match only at the start, so the rest of a long text is not searched.
bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Joins a folder and a relative text with one separator between them.
std::string joinRelative(const std::string& folder, const std::string& relative) {
  // "./" arrives here as an empty text once its two characters are cut, and means the folder
  // itself.
  if (relative.empty()) return folder;
  if (!folder.empty() && (folder.back() == '/' || folder.back() == ':')) return folder + relative;
  return folder + "/" + relative;
}

}  // namespace

FilePathOperations::FilePathOperations() : log_(logger::get_logger("FilePathOperations")) {}

std::string FilePathOperations::getHomeDrive() {
  std::string drive;
  try {
    drive = WinAppPathResolver().getEnvironmentVariable("HOMEDRIVE");
  } catch (const std::exception& e) {
    drive = kDefaultHomeDrive;
    if (log_->is_enabled(logger::warning))
      log_->warning("Could not expand environment variable %HOMEDRIVE%. Using default \"", drive, "\". Error: ",
                    e.what());
  }
  // Added after the fallback too, so the result is never empty: "C:" gives "C:/", an unreadable
  // variable gives "/".
  return drive + kSeparator;
}

std::string FilePathOperations::getCurrentPath() {
  try {
    namespace fs = boost::filesystem;
    return fs::canonical(fs::current_path(), fs::path(getHomeDrive())).string();
  } catch (const std::exception& e) {
    const std::string fallback = getHomeDrive();
    if (log_->is_enabled(logger::warning))
      log_->warning("Could not resolve current path. Using default \"", fallback, "\". Error: ", e.what());
    return fallback;
  }
}

std::string FilePathOperations::resolvePath(const fileops::FilePath& path) {
  std::string text = fileops::toForwardSlashes(path.getUtf8String());
  const std::string home = getHomeDrive();
  if (text == home) return home;

  if (!text.empty() && isRelativePath(text)) {
    const std::string current = fileops::toForwardSlashes(getCurrentPath());
    // A lone ".." takes the other branch: with "/home/me" it becomes "/home/me/..", which the loop
    // below folds to "/home".
    if (text == kCurrentFolder)
      text = current;
    else
      text = joinRelative(current, startsWithDotSlash(text) ? text.substr(2) : text);
  }

  // The prefix is kept as it stands: the drive with its separator, the root "/", or "//server/".
  const std::size_t split = text.find('/', isUncPath(text) ? 2 : 0);
  std::string prefix = split == std::string::npos ? std::string() : text.substr(0, split + 1);
  const std::string rest = split == std::string::npos ? text : text.substr(split + 1);
  // An empty text has no separator and comes out as the home drive.
  if (prefix.empty()) prefix = home;

  std::vector<std::string> elements;
  std::size_t begin = 0;
  // begin may equal the size, which yields one empty element, skipped below; the next begin lies
  // past the size and ends the loop.
  while (begin <= rest.size()) {
    std::size_t end = rest.find('/', begin);
    if (end == std::string::npos) end = rest.size();
    const std::string element = rest.substr(begin, end - begin);
    begin = end + 1;
    if (element.empty() || element == kCurrentFolder) continue;
    if (element != kParentFolder) {
      elements.push_back(element);
    } else if (!elements.empty()) {
      // "a/../b" pushes "a", drops it again and keeps "b".
      elements.pop_back();
    } else if (log_->is_enabled(logger::warning)) {
      // The ".." is dropped whether or not it is logged, so "/../etc" resolves to "/etc".
      log_->warning("Went above root with relative path: ", rest);
    }
  }

  std::string resolved = prefix;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The prefix already ends with a separator, so the first element gets none.
    if (i > 0) resolved += kSeparator;
    resolved += elements[i];
  }
  return resolved;
}

bool FilePathOperations::startsWithDotSlash(const std::string& path) const {
  return beginsWith(fileops::toForwardSlashes(path), "./");
}

bool FilePathOperations::startsWithDotDotSlash(const std::string& path) const {
  return beginsWith(fileops::toForwardSlashes(path), "../");
}

bool FilePathOperations::isUncPath(const std::string& path) const {
  return beginsWith(fileops::toForwardSlashes(path), "//");
}

bool FilePathOperations::isDriveAbsolute(const std::string& path) const {
  const std::string text = fileops::toForwardSlashes(path);
  if (text.empty()) return false;
  if (text[0] == '/') return text.size() == 1 || text[1] != '/';  // the Linux root, not a UNC text
  // Tested as a wide character, because a letter outside ASCII takes several bytes in UTF-8.
  const std::u16string wide = fileops::MultiByteString(text).getWideString();
  if (!std::iswalpha(static_cast<std::wint_t>(wide[0]))) return false;
  return wide.compare(1, 2, u":/") == 0;
}

bool FilePathOperations::isRelativePath(const std::string& path) const {
  const std::string text = fileops::toForwardSlashes(path);
  if (text.empty()) return false;
  if (text == kCurrentFolder || text == kParentFolder || startsWithDotSlash(text) || startsWithDotDotSlash(text))
    return true;
  // A bare name is relative, and so is "C:x", which lacks the separator after the colon.
  return !isDriveAbsolute(text) && !isUncPath(text);
}

bool FilePathOperations::hasRelativeItems(const std::string& path) const {
  // "/a/../b" matches; "../a" and "/a/.." do not.
  return fileops::toForwardSlashes(path).find("/../") != std::string::npos;
}

bool FilePathOperations::isSameOrInside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  // A root such as "/" or "C:/" brings its own separator, so the character after it already
  // belongs to an element.
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}
