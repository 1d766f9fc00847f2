#include "common/FileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/Logger.h"
#include "platform/ErrorText.h"

FileWriter::FileWriter(std::string text) : text_(std::move(text)), log_(logger::get_logger("FileWriter")) {}

FileWriter::FileWriter(std::string text, fileops::FilePath path)
    : text_(std::move(text)), path_(std::move(path)), log_(logger::get_logger("FileWriter")) {}

void FileWriter::setFileName(const std::string& name, const std::string& extension) {
  path_.createFolder();
  path_.append(fileops::FilePath(name + extension));
}

bool FileWriter::write(bool logErrors) {
  const std::string target = path_.getUtf8String();
  // A file made here is its user's alone (0600), whatever the umask; one that exists keeps its mode.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (fd >= 0 && !file) ::close(fd);
  if (!file) {
    if (logErrors && log_->is_enabled(logger::error)) log_->error("Cannot write to file: ", target);
    return false;
  }
  // A short write or a failing close (a full disk) means the file does not hold the text.
  bool ok = std::fwrite(text_.data(), 1, text_.size(), file) == text_.size();
  int err = ok ? 0 : errno;
  if (std::fflush(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok && logErrors && log_->is_enabled(logger::error))
    log_->error("Cannot write to file: ", target, ", ", platform::errorText(err));
  return ok;
}
