#pragma once
// Files that only the owning user may read: a folder of mode 0700 and files of mode 0600, each file
// replaced whole through a temporary file and a rename, so that a reader sees the old file or the new
// one, never a partial one.
//
// StagedFile writes the new content of one target into a fresh temporary file beside it (created
// 0600, never following or reusing an existing name), flushes it to disk, and commit renames it over
// the target. Several files are replaced together by staging all of them first and committing them
// one after the other: each commit is a single rename, so the new files appear within microseconds of
// each other and none appears when any of them could not be written. A staged file that is not
// committed is removed when the object goes.
//
// Every operation reports failure as an errno value (0 on success) and never throws. Not thread-safe:
// one StagedFile belongs to one thread.

#include <cstddef>
#include <string>

namespace platform {

// Creates `path` (with its parents) as mode 0700 when it is missing; on an existing folder removes
// the group and other permission bits, leaving the owner's as they are.
int makePrivateFolder(const std::string& path);

// Makes `path` a file that only its owner may read: creates it empty with mode 0600 when it is missing
// (never through a symbolic link), and removes the group and other permission bits of an existing one
// that this user owns. For files that others open by name afterwards (a log file).
int makePrivateFile(const std::string& path);

// makePrivateFolder for a folder that this user owns and that is no shared folder (sticky bit, as
// /tmp): a log folder may be configured anywhere, and a folder of others is left as it is. 0 when
// nothing needed changing or could be changed.
int makeOwnFolderPrivate(const std::string& path);

class StagedFile {
 public:
  explicit StagedFile(std::string target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file (mode 0600) in the target's folder.
  int create();
  // Writes all of `data`, flushes it to disk and closes the temporary file; once only, after create.
  int write(const void* data, std::size_t length);
  // Renames the written temporary file over the target and makes the rename durable.
  int commit();

  const std::string& target() const { return target_; }

 private:
  void discard();

  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool written_ = false;
};

}  // namespace platform
