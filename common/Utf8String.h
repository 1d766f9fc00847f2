#pragma once
#include <string>

namespace fileops {

// The UTF-8 form of a UTF-16 text, converted once at construction.
class Utf8String {
 public:
  explicit Utf8String(const std::u16string& wide);
  virtual ~Utf8String() = default;
  std::string getString() const { return text_; }

 private:
  std::string text_;
};

}  // namespace fileops
