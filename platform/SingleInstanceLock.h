#pragma once
// SingleInstanceLock: the named lock that lets one program run only once per user at a time (the
// launcher's "com.tessarin.MurvaleLauncher"). It is an exclusive flock(2) on the file "<name>.lock",
// taken in one step, so two programs started together never both get it, and released by the kernel
// when the holder ends, however it ends.
//
// Where the file lies, never in a folder that other users can write to:
// - "$XDG_RUNTIME_DIR/tessarin" when XDG_RUNTIME_DIR names a private runtime folder (an absolute path
//   of a folder, not a symbolic link, that this user owns and that its group and others have no access
//   to at all): the folder is made with mode 0700 when missing, and refused when it is a symbolic link
//   or no folder, when another user owns it, or when its group or others may write to it;
// - otherwise (unset, empty, missing, another user's, or shared such as "/tmp") the application's folder
//   in the user's data folder (platform::applicationDataFolder), made when missing, with the same
//   checks.
// The file is opened with O_NOFOLLOW (a symbolic link there is refused), created with mode 0600, and
// refused when it is no regular file or another user owns it.
//
// Not thread-safe: one object per holder. Two objects of the same name in one process exclude each
// other as two processes do.

#include <string>

namespace platform {

class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(std::string name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this object holds the lock now (also when it held it already); false when another holder
  // has it. Throws std::runtime_error "Cannot take the lock <name>: <reason>" when the folder or the
  // file is refused or cannot be made.
  bool acquire();
  bool held() const { return fd_ >= 0; }
  // Lets the lock go; nothing when it is not held.
  void release();

  // The folder of the lock files, made and checked as above; throws as acquire does.
  static std::string folder();
  // folder() + "/" + name + ".lock".
  std::string path() const;

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace platform
