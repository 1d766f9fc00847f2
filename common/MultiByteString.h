#pragma once
#include <string>

namespace fileops {

// The UTF-16 form of a UTF-8 text, converted once at construction.
class MultiByteString {
 public:
  explicit MultiByteString(const std::string& utf8);
  virtual ~MultiByteString() = default;
  std::u16string getWideString() const { return text_; }

 private:
  std::u16string text_;
};

}  // namespace fileops
