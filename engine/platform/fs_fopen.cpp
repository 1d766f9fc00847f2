/*
 * Builds a buffered stream from an engine path and a mode text. flags_of turns the text into open
 * flags, fs_open_native opens the file under them, and stream_mode turns the flags back into a
 * text for fdopen. The UTF-8 entry only converts its path and passes it on.
 */
#include "engine/platform/fs_fopen.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_long_path.h"
#include "engine/platform/fs_path_text.h"

namespace {

constexpr size_t kLongestMode = 31;

// The open flags of a mode text, or -1 when the text is invalid.
int32_t flags_of(const char* mode) {
  // The -1 cannot be mistaken for flags, as the combinations built below are all positive or zero.
  if (!mode || std::strlen(mode) > kLongestMode) return -1;
  int32_t flags;
  switch (mode[0]) {
    case 'r':
      flags = FS_O_RDONLY;
      break;
    case 'w':
      flags = FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC;
      break;
    case 'a':
      flags = FS_O_WRONLY | FS_O_CREAT | FS_O_APPEND;
      break;
    default:
      return -1;
  }
  for (const char* c = mode + 1; *c; ++c) {
    switch (*c) {
      case '+':
        // The old access value must be cleared first: write-only 1 combined with 2 would give the
        // invalid 3. So "w+" goes from 0x301 to 0x302.
        flags = (flags & ~FS_O_ACCMODE) | FS_O_RDWR;
        break;
      case 'b':
        // Of 'b' and 't' the later one wins, as each clears the other's flag.
        flags = (flags & ~FS_O_TEXT) | FS_O_BINARY;
        break;
      case 't':
        flags = (flags & ~FS_O_BINARY) | FS_O_TEXT;
        break;
      default:
        return -1;
    }
  }
  return flags;
}

// Neither 'b' nor 't' is passed on, since the C library on Linux treats both kinds alike. Flags
// 0x302 give "w+".
const char* stream_mode(int32_t flags) {
  const bool append = flags & FS_O_APPEND;
  if ((flags & FS_O_ACCMODE) == FS_O_RDWR) return (flags & FS_O_TRUNC) ? "w+" : append ? "a+" : "r+";
  if ((flags & FS_O_ACCMODE) == FS_O_WRONLY) return append ? "a" : "w";
  return "r";
}

}  // namespace

std::FILE* fs_fopen_w(const char16_t* path, const char* mode) {
  std::string native;
  int32_t error = fs_native_path_w(path, native);
  const int32_t flags = flags_of(mode);
  // A path error takes precedence over a bad mode.
  if (error == 0 && flags < 0) error = ERR_RT_EINVAL;
  int fd = -1;
  // No separate flag check is needed: flags_of cannot produce access value 3, the two access hints
  // or a stream bit.
  if (error == 0) error = fs_open_native(native, flags, 0666, fd);
  if (error != 0) {
    fs_fail(error);
    return nullptr;
  }
  // fdopen never truncates: the open did what the mode asks for.
  std::FILE* stream = ::fdopen(fd, stream_mode(flags));
  if (!stream) {
    // Kept because close may overwrite the reason fdopen failed.
    const int saved = errno;
    ::close(fd);
    fs_fail_errno(saved);
  }
  return stream;
}

std::FILE* fs_fopen(const char* path, const char* mode) {
  if (!path || !*path) {
    fs_fail(ERR_RT_EINVAL);
    return nullptr;
  }
  std::u16string wide;
  if (!fs_text_to_utf16(path, wide)) {
    fs_fail(ERR_RT_ENAMETOOLONG);
    return nullptr;
  }
  return fs_fopen_w(wide.c_str(), mode);
}
