#pragma once
// Replaces a file's whole content so that readers see either the old or the new file, never a
// partial one, also when the writing process is killed: the text goes into a temporary file in the
// same folder, which is flushed to disk and then renamed over the target.
//
// AtomicFileWriter does the same for content that arrives piece by piece (a download), so that no
// more than one piece is ever held in memory: open makes the temporary file, write appends to it,
// commit flushes, closes and renames it over the target. Until commit has succeeded nothing stands
// under the target's name; a writer that is destroyed or abandoned before (or whose commit fails)
// removes its temporary file.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// 0 on success, else the errno of the failing step (the temporary file is removed again).
// An existing target keeps its permission bits; a new one gets the usual 0666 less the umask.
int replaceFileAtomically(const std::string& utf8Path, const std::string& text);
// The same, and the new file has exactly `mode` (0600: a file only its owner reads) from its creation on.
int replaceFileAtomically(const std::string& utf8Path, const std::string& text, mode_t mode);

class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Makes the temporary file beside `utf8Path` (EINVAL for an empty path or one ending in "/"; EBUSY
  // while one is open already); 0 or the errno. The file gets an existing target's permission bits (a
  // new one 0666 less the umask), or exactly `mode` from its creation on when one is given.
  int open(const std::string& utf8Path);
  int open(const std::string& utf8Path, mode_t mode);
  // Appends all `length` bytes; 0 or the errno (EBADF when nothing is open). A failure leaves the
  // temporary file for abandon (or the destructor) to remove.
  int write(const void* data, std::size_t length);
  // Flushes to disk, closes and renames onto the target, then flushes the folder; 0 or the errno of
  // the failing step, after which the temporary file is gone. Permissions as replaceFileAtomically.
  int commit();
  // Closes and removes the temporary file; nothing when none is open.
  void abandon();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int open(const std::string& utf8Path, mode_t mode, bool exact);

  int fd_ = -1;
  std::string target_;
  std::string folder_;
  std::string tmpPath_;
};

}  // namespace platform
