#include "common/FileReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "logging/Logger.h"
#include "platform/ErrorText.h"

FileReader::FileReader(fileops::FilePath path) : path_(std::move(path)), log_(logger::get_logger("FileReader")) {}

FileReader::FileReader(const std::string& utf8Path) : FileReader(fileops::FilePath(utf8Path)) {}

bool FileReader::read(std::string& text, bool logErrors) {
  text.clear();
  const std::string source = path_.getUtf8String();
  if (!path_.exists()) {
    if (logErrors && log_->is_enabled(logger::debug)) log_->debug("File does not exist: ", source);
    return false;
  }
  std::FILE* file = std::fopen(source.c_str(), "rb");
  if (!file) return false;
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return false;
  }
  std::string raw;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) raw.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int err = errno;
  std::fclose(file);
  if (failed) {
    if (logErrors && log_->is_enabled(logger::error))
      log_->error("Cannot read file: ", source, ", ", platform::errorText(err));
    return false;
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
