/*
 * Publishes a port number in a small file and reads it back, falling back to the configured port
 * whenever the file can't be used. publish, read and mark all take the path from filePath, and
 * read leaves judging the text to parse.
 */
#include "modules/LocalLinkPort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/AppEnvironment.h"
#include "platform/AtomicFileReplace.h"

namespace link_port {

namespace {

// Longer than any port's text: a bigger file is not ours to believe.
constexpr std::size_t kLongestText = 16;

}  // namespace

std::string filePath(const AppEnvironment& environment) {
  std::string folder = environment.getAppDataPath().getUtf8String();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + kFileName;
}

int publish(const AppEnvironment& environment, std::uint16_t port) {
  return platform::replaceFileAtomically(filePath(environment), std::to_string(port) + "\n", 0600);
}

// Five digits at most keep the value below 100000, so it cannot overflow before the range check.
// "8080\n" gives 8080; "65536", "80 " and an empty text give 0.
std::uint16_t parse(const std::string& text) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  if (end == 0 || end > 5) return 0;
  unsigned long value = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  return value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

std::uint16_t read(const AppEnvironment& environment, std::uint16_t configured) {
  // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps the open from hanging on a
  // pipe without a writer.
  const int fd = ::open(filePath(environment).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return configured;
  struct stat info {};
  // The extra byte exposes a file that is too long: 17 bytes read means more than 16, and the file
  // is ignored.
  char buffer[kLongestText + 1];
  ssize_t length = -1;
  // Checks the opened descriptor, not the path, so the file examined is the one read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
    length = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (length <= 0 || static_cast<std::size_t>(length) > kLongestText) return configured;
  const std::uint16_t port = parse(std::string(buffer, static_cast<std::size_t>(length)));
  return port != 0 ? port : configured;
}

std::string mark(const AppEnvironment& environment) {
  struct stat info {};
  if (::lstat(filePath(environment).c_str(), &info) != 0) return std::string();
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_mtim.tv_sec) +
         "." + std::to_string(info.st_mtim.tv_nsec);
}

}  // namespace link_port
