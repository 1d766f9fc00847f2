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
  // The type first, without opening: opening a device or a FIFO may block or act on it.
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    if (errno == ENOENT && logErrors && log_->is_enabled(logger::debug)) log_->debug("File does not exist: ", source);
    return false;
  }
  if (S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return fail(logErrors, source, "not a regular file");
  // The path may have been replaced since: the descriptor's own type counts.
  const Descriptor file{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return fail(logErrors, source, "not a regular file");
  const std::string tooLarge = "larger than " + std::to_string(limit_) + " bytes";
  if (static_cast<unsigned long long>(info.st_size) > limit_) return fail(logErrors, source, tooLarge);

  // Room for the size the descriptor gave and one byte more, so that a file that grew since (or grows
  // while it is read) is seen to, and read on to one byte past the limit.
  std::string raw(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == raw.size()) {
      if (raw.size() > limit_) return fail(logErrors, source, tooLarge);
      raw.resize(raw.size() + 65536);
    }
    const ssize_t n = ::read(file.fd, &raw[have], raw.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(logErrors, source, platform::errorText(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  if (have > limit_) return fail(logErrors, source, tooLarge);
  raw.resize(have);

  // Text mode: up to the first Ctrl-Z or 0xFF byte, each CR LF as LF. A file without any of them (the
  // usual one) is taken as read.
  const char* const begin = raw.data();
  const char* const end = begin + raw.size();
  const char* run = begin;  // the start of the bytes not yet taken
  const char* at = begin;
  for (; at < end; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c == 0x1A || c == 0xFF) break;
    if (c == '\r' && at + 1 < end && at[1] == '\n') {
      text.append(run, at);
      run = at + 1;
    }
  }
  if (run == begin && at == end) {
    text = std::move(raw);
  } else {
    text.append(run, at);
  }
  return true;
}
