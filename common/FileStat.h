#pragma once
// The status of one file or folder: its kind, read once when the object is made, its size (a folder's
// summed over its tree), access tests and copies. Failures go to log lines on the logger "FileStat" and
// to results; only getSize of a file lets a failure through as an exception.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/FilePath.h"

namespace logger {
class logger;
}

namespace fileops {

// Kinds of a file in the numbering of Boost.Filesystem's file types.
enum FileType : std::int32_t { kStatusError = 0, kFileNotFound = 1, kRegularFile = 2, kDirectoryFile = 3 };

// Permission bits before the status has been read (Boost.Filesystem's "unknown permissions").
constexpr std::int32_t kPermissionsNotKnown = 0xFFFF;

class FileStat {
 public:
  explicit FileStat(const FilePath& path);
  FileStat(const FileStat&) = delete;
  FileStat& operator=(const FileStat&) = delete;
  virtual ~FileStat();

  virtual bool hasWriteAccess() = 0;
  virtual bool hasReadAccess() = 0;
  virtual std::int64_t calculateFolderSize(const FilePath& folder) = 0;

  // The path exists now and was a folder when this object was made.
  bool isFolder() const;
  // 0 for a missing path, the tree's size for a folder, else the file's size (throws on failure).
  std::uint64_t getSize();
  // Copies this file into `destinationFolder` (created when missing) as `fileName`, never overwriting;
  // the new name holds the whole copy or nothing, also when the process is killed, and the copy is on
  // disk when this returns (platform::copyIntoPlace). Returns the new file's path, or the empty path on
  // failure ("Cannot copy file: <from> to <to>: <cause>").
  FilePath copyTo(const FilePath& fileName, const FilePath& destinationFolder);
  // Copies everything below this folder into `destination` (created when missing). Entries that fail are
  // logged and skipped; false when this is not a folder, the walk itself fails, or the copy cannot be
  // flushed. Files are copied on up to four threads of the call's own while the walk goes on (their
  // failure lines come in no fixed order); the call returns after the last of them. Each file copied
  // is flushed to disk as it is copied, and each folder the copy made or wrote into (and the folder
  // holding the destination) once its entries are in it; nothing else is flushed (never the whole file
  // system, which would wait for every other program's writes). So when this returns true every entry
  // it copied (content, permission bits, folder entries) is on the device and survives a crash or power
  // loss; after false, what was copied may still be only cached.
  // An existing entry of the destination is not overwritten (a failed entry); an existing folder is
  // entered, but a link or a file in the place of a folder stops the copy of that folder's tree there,
  // so nothing is ever written through a link of the destination.
  bool copyFolder(const FilePath& destination);
  // copyFolder over a destination that may hold the tree already, as when a backup is put back:
  // folders of the same name are merged, files and links of the same name are replaced (a file through
  // a copy under a temporary name renamed over it, so each file is the old one or the whole new one at
  // every moment); an entry of another kind in the way is not replaced. True only when every entry was
  // copied: a single skipped entry makes it false.
  bool copyFolderReplacing(const FilePath& destination);

  const FilePath& getPath() const { return path_; }
  std::int32_t getFileType() const { return type_; }
  std::int32_t getPermissions() const { return permissions_; }

 protected:
  const std::shared_ptr<logger::logger>& log() const { return log_; }

 private:
  void refresh();
  // The walk of copyFolder; `replace` as copyFolderReplacing. `skipped` counts the entries not copied.
  bool copyTree(const FilePath& destination, bool replace, std::size_t& skipped);

  FilePath path_;
  std::int32_t type_ = kStatusError;
  std::int32_t permissions_ = kPermissionsNotKnown;
  std::shared_ptr<logger::logger> log_;
};

}  // namespace fileops
