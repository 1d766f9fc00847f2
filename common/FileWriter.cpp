#include "common/FileWriter.h"

#include "logging/Logger.h"
#include "platform/AtomicFileReplace.h"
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
  // Replaced whole: a reader, a crash or a full disk finds the old file or the new one, never a part;
  // the file is its user's alone (0600), whatever mode it had or the umask says.
  const int error = platform::replaceFileAtomically(target, text_, 0600);
  if (error != 0 && logErrors && log_->is_enabled(logger::error))
    log_->error("Cannot write to file: ", target, ", ", platform::errorText(error));
  return error == 0;
}
