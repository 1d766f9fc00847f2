#pragma once
// VerifiedProgramCopy: a program file (an installer) copied so that the bytes checked are the bytes that
// run, whatever anyone does meanwhile, this user's other processes included. The source is read once
// into a memory file, which is then sealed against writing, growing and shrinking (and against removing
// the seals); the checks read that sealed file and the start runs it (platform::startDetachedProcessFromFile;
// a script's interpreter reads it through the same sealed file). A file swapped at the source once it was
// read, or the copy on disk rewritten in place, renamed over or truncated, changes nothing of what is
// checked or starts. A system where no sealed memory file can be made gets no copy (the errno), never a
// start from a path.
//
// The same bytes are also written to a file in a folder of its own that only this user may use (the
// copy's path: the program's argv[0], the log, the folder the application names); nothing reads or
// runs that file.
//
// The folder is made afresh by this object (mode 0700): anything already at its path, a symbolic link
// included, refuses the copy, and the folder must turn out to be a folder this user owns that no one
// else may enter. The copy inside it is created (mode 0700), never opened: a link or file planted there
// refuses it too. The source is read once, and only when it is a regular file.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class VerifiedProgramCopy {
 public:
  // Gets each block of the copy's bytes in order; false stops the reading.
  using BlockSink = std::function<bool(const unsigned char* bytes, std::size_t size)>;

  VerifiedProgramCopy() = default;
  // Closes the descriptor; the files stay (removeFolder removes them).
  ~VerifiedProgramCopy();
  VerifiedProgramCopy(const VerifiedProgramCopy&) = delete;
  VerifiedProgramCopy& operator=(const VerifiedProgramCopy&) = delete;

  // Makes `folder` (its parent must exist) and copies `source` into `folder`/`name`. Returns 0, or the
  // errno of the step that failed (EEXIST: something stands at the folder's path; EPERM: the folder
  // made is not private; EINVAL: the source is not a regular file or the name no file name).
  int make(const std::string& source, const std::string& folder, const std::string& name);
  // Makes a fresh folder of a name of its own below `parent` ("<prefix>XXXXXX") and copies `source`
  // into it under `name`; as make.
  int makeInNewFolder(const std::string& source, const std::string& parent, const std::string& prefix,
                      const std::string& name);

  // The copy's path (for the program's own argv[0] and the log); empty before make succeeds.
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

  // Reads the sealed copy, from its first byte to its end. Returns 0, or the errno
  // (EBADF: no copy); a sink that stops the reading gives ECANCELED.
  int read(const BlockSink& sink) const;
  // Starts the sealed copy with `arguments` as its whole argv (startDetachedProcessFromFile). Returns 0 or the
  // errno.
  int start(const std::vector<std::string>& arguments);
  // Removes the file on disk and its folder (a started program keeps running from the sealed file). Nothing when
  // there is none.
  void removeFolder();

 private:
  int copyInto(int folderFd, const std::string& source, const std::string& name);

  int fd_ = -1;
  std::string folder_;
  std::string path_;
  std::string name_;
};

}  // namespace platform
