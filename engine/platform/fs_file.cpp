/*
 * Maps engine descriptors to Linux ones and does the file work on them. Both open entries end in
 * open_w, which checks path and flags, takes a slot, lets fs_open_native open the file and then
 * fills the slot. The other operations look the slot up first and use its os_fd. Interrupted
 * opens, reads, writes and truncations are repeated, and failures pass through fs_fail, which
 * yields -1.
 */
#include "engine/platform/fs_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <memory>
#include <new>

#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_attributes.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_fd_table.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_long_path.h"
#include "engine/platform/fs_path_text.h"
#include "engine/platform/fs_share_lock.h"
#include "engine/platform/fs_stream_modes.h"

namespace {

constexpr size_t kDigestPiece = 32768;
// Offsets beyond this do not fit the file system's 64-bit offsets.
constexpr double kLargestOffset = 9.0e18;

// A signal can interrupt an open that blocks, so EINTR means try again, not failure.
int open_retrying(const std::string& native, int os_flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(native.c_str(), os_flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd keeping errno, and returns number.
int32_t close_with(int fd, int32_t number) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return number;
}

// The variable argument may be read only when FS_O_CREAT says the caller passed it; reading a
// missing one is undefined.
int32_t mode_argument(int32_t flags, va_list args) {
  return (flags & FS_O_CREAT) ? va_arg(args, int32_t) : 0;
}

}  // namespace

int32_t fs_open_flags_check(int32_t flags) {
  if ((flags & FS_O_ACCMODE) == FS_O_ACCMODE) return ERR_RT_EINVAL;
  if ((flags & FS_O_RANDOM) && (flags & FS_O_SEQUENTIAL)) return ERR_RT_EINVAL;
  return fs_stream_mode_check(flags);
}

// The checks run on the opened descriptor, not on the name, so they concern the very file that was
// opened. Each failure after the open closes the descriptor, and os_fd is set only on success.
int32_t fs_open_native(const std::string& native, int32_t flags, uint32_t mode, int& os_fd) {
  const int32_t access = flags & FS_O_ACCMODE;
  int os_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // non-blocking only while opening (a FIFO)
  os_flags |= access == FS_O_RDONLY ? O_RDONLY : access == FS_O_WRONLY ? O_WRONLY : O_RDWR;
  if (flags & FS_O_APPEND) os_flags |= O_APPEND;
  const bool create = flags & FS_O_CREAT;
  const bool truncate = flags & FS_O_TRUNC;
  const mode_t permissions = static_cast<mode_t>(mode) & 0777;

  // O_TRUNC is never passed: a file is truncated only once the open is known to be allowed.
  int fd = -1;
  // Tells a new file from an existing one: a new file skips the read-only check and the
  // truncation.
  bool created = false;
  if (create && (flags & FS_O_EXCL)) {
    fd = open_retrying(native, os_flags | O_CREAT | O_EXCL, permissions);
    created = fd >= 0;
  } else if (create) {
    // Creating exclusively first tells whether this open made the file; a file removed in between
    // sends the loop round again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      fd = open_retrying(native, os_flags | O_CREAT | O_EXCL, permissions);
      if (fd >= 0) {
        created = true;
        break;
      }
      // Only EEXIST leads on to a plain open; any other error is final.
      if (errno != EEXIST) break;
      fd = open_retrying(native, os_flags, 0);
      // ENOENT here means the name vanished after the exclusive try. The limit of eight rounds
      // also ends the case of a dangling symbolic link, which gives EEXIST and then ENOENT every
      // time.
      if (fd >= 0 || errno != ENOENT) break;
    }
  } else {
    fd = open_retrying(native, os_flags, 0);
  }
  if (fd < 0) return fs_error_from_errno(errno);

  struct stat st;
  if (::fstat(fd, &st) != 0) return close_with(fd, fs_error_from_errno(errno));
  // Linux lets a directory be opened for reading, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return close_with(fd, fs_error_from_errno(EISDIR));
  // The mode bit is tested because root could open the file regardless. A file just created with
  // mode 0444 is exempt, so its creator can still fill it.
  if (!created && (access != FS_O_RDONLY || truncate) && !(st.st_mode & S_IWUSR))
    return close_with(fd, fs_error_from_errno(EACCES));  // the read-only attribute
  // Must come before the truncation, or a refused open would already have emptied the file.
  const int32_t share = fs_share_acquire(fd, access, flags);
  if (share != 0) return close_with(fd, share);
  if (truncate && !created) {
    int result;
    do {
      result = ::ftruncate(fd, 0);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return close_with(fd, fs_error_from_errno(errno));
  }
  if (created && (flags & FS_O_SHORT_LIVED)) fs_mark_short_lived(fd);
  if (flags & FS_O_RANDOM) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  if (flags & FS_O_SEQUENTIAL) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Back to blocking mode; otherwise a read from an empty FIFO could fail with EAGAIN instead of
  // waiting.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    return close_with(fd, fs_error_from_errno(errno));
  os_fd = fd;
  return 0;
}

namespace {

int32_t open_w(const char16_t* path, int32_t flags, int32_t mode) {
  std::string native;
  int32_t error = fs_native_path_w(path, native);
  if (error == 0) error = fs_open_flags_check(flags);
  if (error != 0) return fs_fail(error);
  // The slot is taken before the file is touched, so running out of slots neither creates nor
  // truncates anything.
  const int32_t fd = fs_fd_allocate();
  if (fd < 0) return fs_fail(ERR_RT_EMFILE);
  int os_fd = -1;
  error = fs_open_native(native, flags, static_cast<uint32_t>(mode), os_fd);
  if (error != 0) {
    fs_fd_release(fd);
    return fs_fail(error);
  }
  fs_fd_slot* slot = fs_fd_get(fd);
  slot->os_fd = os_fd;
  slot->flags = flags;
  // The native path is absolute, so a later change of the current folder does not affect the
  // delete at close.
  if (flags & FS_O_TEMPORARY) slot->delete_path = native;
  return fd;
}

}  // namespace

int32_t fs_open_w(const char16_t* path, int32_t flags, ...) {
  va_list args;
  va_start(args, flags);
  const int32_t mode = mode_argument(flags, args);
  va_end(args);
  return open_w(path, flags, mode);
}

int32_t fs_open(const char* path, int32_t flags, ...) {
  va_list args;
  va_start(args, flags);
  const int32_t mode = mode_argument(flags, args);
  va_end(args);
  if (!path || !*path) return fs_fail(ERR_RT_EINVAL);
  std::u16string wide;
  // Any failed conversion is reported as a name that is too long.
  if (!fs_text_to_utf16(path, wide)) return fs_fail(ERR_RT_ENAMETOOLONG);
  return open_w(wide.c_str(), flags, mode);
}

int32_t fs_read(int32_t fd, void* buffer, int32_t length) {
  const fs_fd_slot* slot = fs_fd_get(fd);
  if (!slot) return fs_fail(ERR_RT_EBADF);
  if (!buffer || length < 0) return fs_fail(ERR_RT_EINVAL);
  ssize_t n;
  do {
    n = ::read(slot->os_fd, buffer, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? fs_fail_errno(errno) : static_cast<int32_t>(n);
}

int32_t fs_write(int32_t fd, const void* buffer, int32_t length) {
  // Tested before the descriptor, so a zero-length write succeeds even on a descriptor that is not
  // open.
  if (length == 0) return 0;
  const fs_fd_slot* slot = fs_fd_get(fd);
  if (!slot) return fs_fail(ERR_RT_EBADF);
  if (!buffer || length < 0) return fs_fail(ERR_RT_EINVAL);
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t left = static_cast<size_t>(length);
  // One write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
  // remaining 6.
  while (left > 0) {
    const ssize_t n = ::write(slot->os_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs_fail_errno(errno);
    // No progress counts as a full disk; going on could loop forever.
    if (n == 0) return fs_fail_errno(ENOSPC);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return length;
}

double fs_seek(int32_t fd, double offset, EVP_MD_CTX* digest) {
  // Written as a negated comparison so that NaN is refused too. The upper limit keeps the cast to
  // off_t below 2^63.
  if (!(offset >= 0.0) || offset > kLargestOffset) return fs_fail(ERR_RT_EINVAL);
  const fs_fd_slot* slot = fs_fd_get(fd);
  if (!slot) return fs_fail(ERR_RT_EBADF);
  const off_t target = static_cast<off_t>(offset);
  if (digest && target > 0) {
    const off_t current = ::lseek(slot->os_fd, 0, SEEK_CUR);
    if (current < 0) return fs_fail_errno(errno);
    // Only a forward move feeds the digest; for a target at or behind the current position a plain
    // seek is enough. From 1000 to 70000 the pieces are 32768, 32768 and 3464 bytes. If a later
    // piece fails, the earlier ones are already in the digest and the position has moved.
    if (target > current) {
      std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kDigestPiece]);
      if (!piece) return fs_fail(ERR_RT_ENOMEM);
      off_t left = target - current;
      while (left > 0) {
        const size_t want = left < static_cast<off_t>(kDigestPiece) ? static_cast<size_t>(left) : kDigestPiece;
        const ssize_t n = ::read(slot->os_fd, piece.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fs_fail_errno(errno);
        if (n == 0) break;  // the end of the file: seek to the offset below
        if (EVP_DigestUpdate(digest, piece.get(), static_cast<size_t>(n)) != 1) return fs_fail(ERR_RT_EINVAL);
        left -= n;
      }
      if (left == 0) return offset;
    }
  }
  const off_t position = ::lseek(slot->os_fd, target, SEEK_SET);
  if (position < 0) return fs_fail_errno(errno);
  return static_cast<double>(position);
}

int32_t fs_truncate(int32_t fd, double size) {
  if (!(size >= 0.0) || size > kLargestOffset) return fs_fail(ERR_RT_EINVAL);
  const fs_fd_slot* slot = fs_fd_get(fd);
  if (!slot) return fs_fail(ERR_RT_EBADF);
  const off_t length = static_cast<off_t>(size);
  // The position moves first, so it stays at the new size even if the truncation then fails. A
  // size beyond the end extends the file with zero bytes.
  if (::lseek(slot->os_fd, length, SEEK_SET) < 0) return fs_fail_errno(errno);
  int result;
  do {
    result = ::ftruncate(slot->os_fd, length);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : fs_fail_errno(errno);
}

int32_t fs_close(int32_t fd) {
  if (fd >= FS_FD_SLOTS) return fs_fail(ERR_RT_EINVAL);
  // A negative descriptor gets no slot and so fails as not open, unlike one above the table.
  fs_fd_slot* slot = fs_fd_get(fd);
  if (!slot) return fs_fail(ERR_RT_EBADF);
  if (!slot->delete_path.empty()) {
    // Delete on close: only while the name still leads to this file.
    struct stat open_file, named;
    // Device and inode together identify the file. lstat looks at the name itself, so a symbolic
    // link there does not match its target and is left alone. This runs before the close, while
    // the open descriptor still keeps the inode from being reused.
    if (::fstat(slot->os_fd, &open_file) == 0 && ::lstat(slot->delete_path.c_str(), &named) == 0 &&
        open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)
      ::unlink(slot->delete_path.c_str());
  }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  const int result = ::close(slot->os_fd);
  // Saved before the slot is released, since later calls may change errno.
  const int error = errno;
  fs_fd_release(fd);
  // EINTR counts as success because the descriptor is gone anyway.
  if (result != 0 && error != EINTR) return fs_fail_errno(error);
  return 0;
}
