/*
 * Looks up environment variables, the running program's folder and the short form of a path. The
 * platform calls take UTF-8 while the wide methods speak UTF-16, so text is converted on the way
 * in and out. Failures leave as std::runtime_error.
 */
#include "common/WinAppPathResolver.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "common/Utf8String.h"
#include "common/WindowsErrorMessage.h"
#include "platform/Environment.h"
#include "platform/ExecutablePath.h"
#include "platform/Utf16Codec.h"

// Goes through the wide method so that both share its checks, the length limit included.
std::string WinAppPathResolver::getEnvironmentVariable(const std::string& name) {
  return fileops::Utf8String(getEnvironmentVariableW(platform::utf8ToUtf16(name))).getString();
}

std::u16string WinAppPathResolver::getEnvironmentVariableW(const std::u16string& name) {
  const std::string utf8Name = fileops::Utf8String(name).getString();
  const auto value = platform::environmentVariable(utf8Name);
  // An empty variable counts as missing; only HOMEDRIVE's Linux equivalent is the empty text.
  if (!value) throw std::runtime_error("Environment variable " + utf8Name + " not found. " + getWindowsErrorMessage(ENOENT));
  const std::u16string wide = platform::utf8ToUtf16(*value);
  // The length counts UTF-16 units, not UTF-8 bytes, and the limit itself is refused: the longest
  // value accepted is kEnvironmentBufferLength - 1.
  if (wide.size() >= kEnvironmentBufferLength)
    throw std::runtime_error("Environment variable \"" + utf8Name + "\" length exceeds buffer length of " +
                             std::to_string(kEnvironmentBufferLength));
  return wide;
}

fileops::FilePath WinAppPathResolver::getExecutableFolder() {
  std::string path;
  // executablePath returns 0 on success and otherwise the error number used in the message.
  if (const int error = platform::executablePath(path); error != 0)
    throw std::runtime_error(
        "Failed to get path of current executable. Cannot determine location of App dependencies. " +
        getWindowsErrorMessage(static_cast<unsigned>(error)));
  return fileops::FilePath(fileops::FilePath(path).getParentPath());
}

std::u16string WinAppPathResolver::toShortPath(const std::u16string& path) {
  struct stat info {};
  if (::stat(fileops::Utf8String(path).getString().c_str(), &info) != 0) {
    // Saved at once, because building the message may itself change errno.
    const int error = errno;
    throw std::runtime_error("Failed to convert path \"" + fileops::Utf8String(path).getString() +
                             "\" to short path. " + getWindowsErrorMessage(static_cast<unsigned>(error)));
  }
  // An existing path comes back unchanged. stat follows symbolic links, so a link whose target is
  // gone has already thrown.
  return path;
}
