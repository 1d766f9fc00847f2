#pragma once
// Writes a text as the whole content of a file.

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

  // False when the file cannot be opened, written or closed; with logErrors, an error line says why.
  bool write(bool logErrors);

 private:
  std::string text_;
  fileops::FilePath path_;
  std::shared_ptr<logger::logger> log_;
};
