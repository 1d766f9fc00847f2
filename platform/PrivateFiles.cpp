/*
 * Takes group and other access away from folders and files, and replaces a file through a staged
 * sibling. A StagedFile goes through create, write and commit in that order: fd_ is open between
 * create and write, written_ marks content that is complete and flushed and so lets commit
 * proceed, and temporary_ names the file that discard still has to remove.
 */
#include "platform/PrivateFiles.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CreateFolders.h"
#include "platform/DurableWrite.h"

namespace platform {

int makePrivateFolder(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (const int error = createFolders(folder, 0700)) return error;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  const mode_t mode = info.st_mode & 07777;
  // 0755 becomes 0700 and 02750 becomes 02700. A folder without such bits is not touched, so no
  // ownership is needed for it.
  if ((mode & 077) != 0 && ::chmod(folder.c_str(), mode & ~static_cast<mode_t>(077)) != 0) return errno;
  return 0;
}

int makePrivateFile(const std::string& path) {
  // There is no O_TRUNC, so an existing file keeps its content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
             ::fchmod(fd, info.st_mode & 07700) != 0) {
    error = errno;
  }
  ::close(fd);
  return error;
}

int makeOwnFolderPrivate(const std::string& path) {
  struct stat info {};
  // When stat fails, as for a missing folder, control goes on to makePrivateFolder, which creates
  // it or reports the error.
  if (::stat(path.c_str(), &info) == 0 &&
      (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & S_ISVTX) != 0))
    return 0;
  return makePrivateFolder(path);
}

StagedFile::StagedFile(std::string target) : target_(std::move(target)) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  written_ = false;
}

int StagedFile::create() {
  if (target_.empty() || target_.back() == '/') return EINVAL;
  // A repeated create first removes the temporary file of the previous round.
  discard();
  const std::string folder = folderOf(target_);
  const std::string name = target_.substr(target_.rfind('/') == std::string::npos ? 0 : target_.rfind('/') + 1);
  // For the target "/a/b" in folder "/a" this is "/a/.b.new-XXXXXX". The same folder keeps the
  // later rename within one file system.
  std::string pattern = folder + "/." + name + ".new-XXXXXX";
  // mkstemp creates the file with mode 0600 and O_EXCL.
  const int fd = ::mkstemp(&pattern[0]);
  if (fd < 0) return errno;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  temporary_ = pattern;
  return 0;
}

int StagedFile::write(const void* data, std::size_t length) {
  if (fd_ < 0 || written_) return EBADF;
  int error = writeAllAndSync(fd_, data, length);
  // The descriptor is closed even after a failed write, and the first error is the one reported. A
  // new attempt then has to start with create.
  if (::close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  if (error == 0) written_ = true;
  return error;
}

int StagedFile::commit() {
  if (!written_) return EBADF;
  // On failure temporary_ and written_ stay as they are, so commit can be called again or the
  // destructor removes the file.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return errno;
  temporary_.clear();
  written_ = false;
  syncFolder(folderOf(target_));
  return 0;
}

}  // namespace platform
