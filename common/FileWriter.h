#pragma once
// Writes a text as the whole content of a file, replacing the file whole: the text goes into a
// temporary file beside it (".<name>.tmp-<pid>-..."), which is flushed to disk and renamed over it,
// and the folder is flushed. Readers, a writer killed at any moment and a full disk leave the old
// file or the new one, never a part; a failed write leaves the old file as it was.

#include <memory>
#include <string>

#include "common/FilePath.h"

class FileWriter {
 public:
  explicit FileWriter(std::string text);
  FileWriter(std::string text, fileops::FilePath path);

  void setPath(const fileops::FilePath& path) { path_ = path; }
  fileops::FilePath getPath() const { return path_; }
  // Creates the folder the path names, then makes the path the file `name + extension` in it.
  void setFileName(const std::string& name, const std::string& extension);

  // False when the file cannot be replaced; with logErrors, an error line names the file and the cause
  // ("Cannot write to file: <path>, <system's text>").
  bool write(bool logErrors);

 private:
  std::string text_;
  fileops::FilePath path_;
  std::shared_ptr<logger::logger> log_;
};
