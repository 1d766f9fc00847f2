#pragma once
// Reads a whole text file as the Windows C runtime's text mode does: CR LF becomes LF, a Ctrl-Z byte
// ends the input, and reading stops at the first 0xFF byte.

#include <memory>
#include <string>

#include "common/FilePath.h"

class FileReader {
 public:
  explicit FileReader(fileops::FilePath path);
  explicit FileReader(const std::string& utf8Path);

  // Replaces `text` with what was read (empty on failure).
  bool read(std::string& text, bool logErrors);

 private:
  fileops::FilePath path_;
  std::shared_ptr<logger::logger> log_;
};
