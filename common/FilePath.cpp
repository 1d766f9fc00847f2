#include "common/FilePath.h"

#include <sys/stat.h>

#include <cerrno>

#include <boost/filesystem.hpp>

#include "common/MultiByteString.h"
#include "common/Utf8String.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "platform/CreateFolders.h"
#include "platform/ErrorText.h"

namespace fileops {

namespace fs = boost::filesystem;

namespace {

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The length of a leading drive ("C:") of a Windows path text, 0 when there is none.
std::size_t driveLength(const std::u16string& text) { return text.size() >= 2 && text[1] == u':' ? 2 : 0; }

fs::path toNative(const std::u16string& text) { return fs::path(Utf8String(text).getString()); }

std::shared_ptr<logger::logger> pathLogger() { return logger::get_logger("FilePath"); }

// Moves a tree that cannot be renamed (another volume) by copying it and removing the original.
void copyTree(const fs::path& from, const fs::path& to) {
  if (fs::is_directory(fs::symlink_status(from))) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) copyTree(entry.path(), to / entry.path().filename());
  } else {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
}

}  // namespace

std::u16string joinPathText(const std::u16string& base, const std::u16string& other, char16_t separator) {
  if (other.empty()) return base;
  std::u16string joined = base;
  const bool separated = isSeparator(other.front()) || base.empty() || base.back() == u':' || isSeparator(base.back());
  if (!separated) joined += separator;
  joined += other;
  return joined;
}

std::u16string fileNameOfText(const std::u16string& text) {
  if (text.empty()) return text;
  const std::size_t drive = driveLength(text);
  const std::size_t last = text.find_last_of(u"/\\");
  if (last == std::u16string::npos || last < drive) return drive == text.size() ? text : text.substr(drive);
  if (last + 1 < text.size()) return text.substr(last + 1);
  // A trailing separator: the root itself, or "." for a folder path ending with a separator.
  std::size_t firstNonSep = drive;
  while (firstNonSep < text.size() && isSeparator(text[firstNonSep])) ++firstNonSep;
  if (firstNonSep == text.size()) return text.substr(text.size() - 1);
  return u".";
}

std::u16string parentPathOfText(const std::u16string& text) {
  const std::size_t drive = driveLength(text);
  std::size_t end = text.size();
  // Drop the last element.
  while (end > drive && !isSeparator(text[end - 1])) --end;
  if (end == text.size()) {
    // The text ends with a separator: its parent is the text without the trailing separators.
    std::size_t root = drive;
    while (root < text.size() && isSeparator(text[root])) ++root;
    if (root == text.size()) return drive > 0 && root > drive ? text.substr(0, drive) : std::u16string();
  }
  if (end == drive) return text.substr(0, drive);
  // Drop the separators before it, but keep a root separator.
  std::size_t keep = end;
  while (keep > drive && isSeparator(text[keep - 1])) --keep;
  if (keep == drive) return text.substr(0, drive + 1);
  return text.substr(0, keep);
}

FilePath::FilePath() : log_(pathLogger()) {}
FilePath::FilePath(const std::string& utf8) : text_(MultiByteString(utf8).getWideString()), log_(pathLogger()) {}
FilePath::FilePath(const char* utf8) : FilePath(std::string(utf8 ? utf8 : "")) {}
FilePath::FilePath(const std::u16string& wide) : text_(wide), log_(pathLogger()) {}
FilePath::FilePath(const char16_t* wide) : text_(wide ? wide : u""), log_(pathLogger()) {}
FilePath::FilePath(const boost::filesystem::path& path) : FilePath(path.string()) {}
FilePath::~FilePath() = default;

void FilePath::logFailure(const char* what, const std::exception& e) const {
  if (log_->is_enabled(logger::debug)) log_->debug(what, e.what());
}

void FilePath::append(const FilePath& other) { text_ = joinPathText(text_, other.text_, kPathSeparator); }

bool FilePath::createFolder() {
  // Every folder the programs make is their user's alone (0700), whatever the umask: they hold the
  // configuration with its tokens, manifests and logs.
  const std::string native = toNative(text_).string();
  struct stat existing {};
  if (!native.empty() && ::stat(native.c_str(), &existing) == 0) return false;
  int error = native.empty() ? ENOENT : platform::createFolders(native, 0700);
  // A name already taken by something else (a link to nowhere) is no folder made.
  if (error == 0 && (::stat(native.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))) error = EEXIST;
  if (error != 0) {
    if (log_->is_enabled(logger::debug))
      log_->debug("createfolder function throws an exception : ", logger::escaped(native), ": ",
                  platform::errorText(error));
    return false;
  }
  return true;
}

bool FilePath::exists() const {
  try {
    return fs::exists(toNative(text_));
  } catch (const std::exception& e) {
    logFailure("exists function throws an exception : ", e);
    return false;
  }
}

bool FilePath::remove() {
  try {
    fs::remove_all(toNative(text_));
    return true;
  } catch (const std::exception& e) {
    logFailure("remove function throws an exception : ", e);
    return false;
  }
}

bool FilePath::renameFolder(const FilePath& target) {
  try {
    const fs::path from = toNative(text_), to = toNative(target.text_);
    boost::system::error_code ec;
    fs::rename(from, to, ec);
    if (ec == boost::system::errc::cross_device_link) {
      if (fs::exists(to) && !fs::is_directory(to)) fs::remove(to);
      copyTree(from, to);
      fs::remove_all(from);
    } else if (ec) {
      throw fs::filesystem_error("rename", from, to, ec);
    }
    return true;
  } catch (const std::exception& e) {
    logFailure("renameFolder threw exception : ", e);
    return false;
  }
}

bool FilePath::isEmpty() {
  const fs::path native = toNative(text_);
  if (!fs::exists(native)) return true;
  return fs::is_empty(native);
}

std::string FilePath::getFileName() const { return Utf8String(fileNameOfText(text_)).getString(); }
std::string FilePath::getParentPath() const { return Utf8String(parentPathOfText(text_)).getString(); }
std::string FilePath::getUtf8String() const { return Utf8String(text_).getString(); }

}  // namespace fileops
