#pragma once
// Turns path texts from outside (whitelist entries, folders of transfer requests) into one comparable
// form: absolute, "/" as the only separator, no "." or ".." elements, no trailing separator. Also
// classifies path texts. Every operation first turns each "\" of its argument into "/"; texts are UTF-8.

#include <memory>
#include <string>

#include "common/FilePath.h"

namespace logger {
class logger;
}

class FilePathOperations {
 public:
  static constexpr const char* kSeparator = "/";
  static constexpr const char* kCurrentFolder = ".";
  static constexpr const char* kParentFolder = "..";

  FilePathOperations();
  virtual ~FilePathOperations() = default;

  // The current working folder, canonical; the home drive when it cannot be made canonical.
  virtual std::string getCurrentPath();
  // The value of HOMEDRIVE followed by "/" ("/" on Linux, where it is not set).
  virtual std::string getHomeDrive();

  std::string resolvePath(const fileops::FilePath& path);

  bool isRelativePath(const std::string& path) const;
  // Whether the text holds a ".." element between two separators.
  bool hasRelativeItems(const std::string& path) const;
  // A letter followed by ":/", or a single leading "/".
  bool isDriveAbsolute(const std::string& path) const;
  bool isUncPath(const std::string& path) const;
  bool startsWithDotSlash(const std::string& path) const;
  bool startsWithDotDotSlash(const std::string& path) const;

  // Whether the resolved path `path` is `folder` or lies below it, compared on whole elements:
  // "/home/me/x" is inside "/home/me", "/home/meX" is not. Both arguments must be resolved.
  static bool isSameOrInside(const std::string& path, const std::string& folder);

 private:
  std::shared_ptr<logger::logger> log_;
};
