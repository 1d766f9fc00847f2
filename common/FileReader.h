#pragma once
// Reads a whole text file as the Windows C runtime's text mode does: CR LF becomes LF, a Ctrl-Z byte
// ends the input, and reading stops at the first 0xFF byte.
//
// Only a regular file is read, and only up to a limit of the caller's (the path may come from outside
// input, so it may name an endless device such as /dev/zero, a FIFO that no one writes, or a huge
// file): the type is checked before the file is opened and again on the open descriptor, and the open
// never blocks. A folder fails without a line (as a file that cannot be opened does); a file of another
// type, or one larger than the limit, fails with the error line "Cannot read file: <path>, <why>" when
// logErrors is set. A missing file gives the debug line "File does not exist: <path>" (logErrors set).

#include <cstddef>
#include <memory>
#include <string>

#include "common/FilePath.h"

class FileReader {
 public:
  // The limit of the callers that name none: far above any file of the system's own.
  static constexpr std::size_t kDefaultLimit = std::size_t(64) << 20;

  explicit FileReader(fileops::FilePath path, std::size_t limit = kDefaultLimit);
  explicit FileReader(const std::string& utf8Path, std::size_t limit = kDefaultLimit);

  // Replaces `text` with what was read (empty on failure).
  bool read(std::string& text, bool logErrors);

 private:
  bool fail(bool logErrors, const std::string& source, const std::string& why);

  fileops::FilePath path_;
  std::size_t limit_;
  std::shared_ptr<logger::logger> log_;
};
