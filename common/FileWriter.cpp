#include "common/FileWriter.h"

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
  std::FILE* file = std::fopen(target.c_str(), "wb");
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
