#include "common/FileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/Logger.h"
#include "platform/ErrorText.h"

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileReader::FileReader(fileops::FilePath path, std::size_t limit)
    : path_(std::move(path)), limit_(limit), log_(logger::get_logger("FileReader")) {}

FileReader::FileReader(const std::string& utf8Path, std::size_t limit)
    : FileReader(fileops::FilePath(utf8Path), limit) {}

bool FileReader::fail(bool logErrors, const std::string& source, const std::string& why) {
  if (logErrors && log_->is_enabled(logger::error)) log_->error("Cannot read file: ", source, ", ", why);
  return false;
}

bool FileReader::read(std::string& text, bool logErrors) {
  text.clear();
  const std::string source = path_.getUtf8String();
  if (!path_.exists()) {
    if (logErrors && log_->is_enabled(logger::debug)) log_->debug("File does not exist: ", source);
    return false;
  }
  // The type first, without opening: opening a device or a FIFO may block or act on it.
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return fail(logErrors, source, "not a regular file");
  // The path may have been replaced since: the descriptor's own type counts.
  const Descriptor file{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return fail(logErrors, source, "not a regular file");
  const std::string tooLarge = "larger than " + std::to_string(limit_) + " bytes";
  if (static_cast<unsigned long long>(info.st_size) > limit_) return fail(logErrors, source, tooLarge);

  // Read to one byte past the limit, so that a file that grows while it is read is caught too.
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(logErrors, source, platform::errorText(errno));
    }
    raw.append(buffer, static_cast<std::size_t>(n));
    if (raw.size() > limit_) return fail(logErrors, source, tooLarge);
  }
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1A || c == 0xFF) break;
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += static_cast<char>(c);
  }
  return true;
}
