#pragma once
// A path value held as UTF-16 text, read and written as UTF-8. Its file-system operations write a
// debug line on the logger "FilePath" and return false instead of throwing (isEmpty apart).

#include <memory>
#include <string>

namespace boost {
namespace filesystem {
class path;
}
}  // namespace boost

namespace logger {
class logger;
}

namespace fileops {

// The separator that joining inserts on this platform.
constexpr char16_t kPathSeparator = u'/';

// Joins two path texts: the separator goes in only when `other` does not start with "/" or "\",
// `base` is not empty and `base` does not already end with ":", "/" or "\".
std::u16string joinPathText(const std::u16string& base, const std::u16string& other, char16_t separator);

// The last element of a path text ("." after a trailing separator) and the text without it.
std::u16string fileNameOfText(const std::u16string& text);
std::u16string parentPathOfText(const std::u16string& text);

class FilePath {
 public:
  FilePath();
  FilePath(const std::string& utf8);
  FilePath(const char* utf8);
  FilePath(const std::u16string& wide);
  FilePath(const char16_t* wide);
  FilePath(const boost::filesystem::path& path);
  FilePath(const FilePath&) = default;
  FilePath& operator=(const FilePath&) = default;
  // Moves take the text and share the logger, so a moved-from path still reports its failures.
  FilePath(FilePath&& other) noexcept : text_(std::move(other.text_)), log_(other.log_) {}
  FilePath& operator=(FilePath&& other) noexcept {
    text_ = std::move(other.text_);
    log_ = other.log_;
    return *this;
  }
  virtual ~FilePath();

  virtual bool remove();
  // True when nothing is there, the folder has no entries or the file has no bytes; a failing test throws.
  virtual bool isEmpty();

  void append(const FilePath& other);
  bool createFolder();
  bool exists() const;
  bool renameFolder(const FilePath& target);

  std::string getFileName() const;
  std::string getParentPath() const;
  std::string getUtf8String() const;
  std::u16string getWideString() const { return text_; }
  void clear() { text_.clear(); }

  bool operator==(const FilePath& other) const { return text_ == other.text_; }
  bool operator!=(const FilePath& other) const { return text_ != other.text_; }

 private:
  void logFailure(const char* what, const std::exception& e) const;

  std::u16string text_;
  std::shared_ptr<logger::logger> log_;
};

}  // namespace fileops
