#include "common/FileStat.h"

#include <set>

#include <boost/filesystem.hpp>

#include "logging/Logger.h"
#include "platform/FileCopy.h"
#include "platform/FolderEntries.h"

namespace fileops {

namespace fs = boost::filesystem;

namespace {

fs::path nativeOf(const FilePath& path) { return fs::path(path.getUtf8String()); }

// Copies one entry of a folder walk as its kind says: a folder is made with the source folder as its
// template, a file is copied, a link is copied as a link; an existing target is an error.
void copyEntry(const fs::path& from, const fs::file_status& status, const fs::path& to, boost::system::error_code& ec) {
  if (fs::is_symlink(status)) {
    fs::copy_symlink(from, to, ec);
  } else if (fs::is_directory(status)) {
    boost::system::error_code probe;
    if (fs::exists(fs::symlink_status(to, probe)))
      ec = boost::system::errc::make_error_code(boost::system::errc::file_exists);
    else
      fs::create_directory(to, from, ec);
  } else if (fs::is_regular_file(status)) {
    // Not flushed file by file: copyFolder flushes the destination once at the end.
    if (const int error = platform::copyFileContents(from.string(), to.string()))
      ec.assign(error, boost::system::system_category());
  } else {
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
  }
}

}  // namespace

FileStat::FileStat(const FilePath& path) : path_(path), log_(logger::get_logger("FileStat")) { refresh(); }

FileStat::~FileStat() = default;

void FileStat::refresh() {
  try {
    const fs::file_status status = fs::status(nativeOf(path_));
    type_ = static_cast<std::int32_t>(status.type());
    permissions_ = static_cast<std::int32_t>(status.permissions());
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Failed to get stat for file '", path_.getFileName(), "' : ", e.what());
  }
}

bool FileStat::isFolder() const { return path_.exists() && type_ == kDirectoryFile; }

std::uint64_t FileStat::getSize() {
  if (!path_.exists()) return 0;
  if (type_ == kDirectoryFile) {
    const std::int64_t size = calculateFolderSize(path_);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
  }
  return fs::file_size(nativeOf(path_));
}

FilePath FileStat::copyTo(const FilePath& fileName, const FilePath& destinationFolder) {
  try {
    FilePath target(destinationFolder);
    target.createFolder();
    target.append(fileName);
    fs::copy_file(nativeOf(path_), nativeOf(target), fs::copy_options::none);
    return target;
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot copy file: ", e.what());
    return FilePath();
  }
}

bool FileStat::copyFolder(const FilePath& destination) {
  FilePath(destination).createFolder();
  const std::string source = path_.getUtf8String();
  const std::string target = destination.getUtf8String();
  if (!path_.exists() || type_ != kDirectoryFile) {
    if (log_->is_enabled(logger::error)) log_->error("cannot create directory: ", target);
    return false;
  }
  try {
    // Folders already walked, by identity: a link or mount that leads back into the tree is not
    // entered again, and a destination inside the source is never copied into itself.
    std::set<platform::FileIdentity> visited;
    platform::FileIdentity identity;
    if (platform::fileIdentity(source, identity) == 0) visited.insert(identity);
    platform::FileIdentity destinationIdentity;
    const bool destinationKnown = platform::fileIdentity(target, destinationIdentity) == 0;

    for (fs::recursive_directory_iterator it{fs::path(source)}, end; it != end; ++it) {
      const std::string entry = it->path().string();
      std::string tail = entry;
      const std::size_t at = tail.find(source);
      if (at != std::string::npos) tail.erase(at, source.size());
      const fs::file_status status = it->symlink_status();
      if (fs::is_directory(status) && platform::fileIdentity(entry, identity) == 0) {
        if (destinationKnown && identity == destinationIdentity) {
          it.disable_recursion_pending();
          continue;
        }
        if (!visited.insert(identity).second) it.disable_recursion_pending();
      }
      FilePath copy(destination);
      copy.append(FilePath(tail));
      boost::system::error_code ec;
      copyEntry(it->path(), status, nativeOf(copy), ec);
      if (ec && log_->is_enabled(logger::error))
        log_->error("cannot copy ", tail, " from folder '", source, "' to '", target, "'. Error: ", ec.message());
    }
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error))
      log_->error("cannot copy contents of folder: ", source, " to: ", target, " error: ", e.what());
    return false;
  }
  // One flush for the whole copy: every file and folder made above is on the device once it returns.
  if (const int error = platform::flushFileSystem(target)) {
    if (log_->is_enabled(logger::error))
      log_->error("cannot flush the copy of folder: ", source, " to: ", target, " error: ",
                  boost::system::error_code(error, boost::system::system_category()).message());
    return false;
  }
  return true;
}

}  // namespace fileops
