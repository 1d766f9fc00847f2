#pragma once
// The header map of HTTP requests and responses. Names are stored lower-cased (ASCII letters), so they
// are found in any case and written in byte order; one value per name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>

namespace rest {

class http_headers {
 public:
  void set(const std::string& name, const std::string& value);
  // The value, or "" when the header is absent.
  std::string get(const std::string& name) const;
  bool contains(const std::string& name) const;
  // The value for changing in place; an absent header is added with an empty value.
  std::string& entry(const std::string& name);
  void forEach(const std::function<void(const std::string& name, const std::string& value)>& function) const;

  // On: sets "expect" to "100-Continue" and marks the request; off changes nothing.
  void setExpectContinue(bool on);
  bool expectsContinue() const { return expectContinue_ != 0; }

  // The most bytes of a header block that parse accepts.
  static constexpr std::size_t maxBlockSize = 1024 * 1024;
  static const char* const blockTooLongText;

  // Reads a header block up to its empty line (or the end of the stream). A later line with the same
  // name replaces the earlier value; lines without ":" are skipped. A block of more than maxBlockSize
  // bytes throws std::runtime_error(blockTooLongText), a longer line than maxLineLength bytes the
  // error of readLine. True when the block ended with its empty line, false when the stream ended
  // first (the block was cut short).
  bool parse(std::istream& in);
  // Writes "name: value\r\n" for each entry in name order, then "\r\n", and flushes. A name or value
  // with a CR or LF throws std::invalid_argument before anything is written.
  void writeTo(std::ostream& out) const;

  // Throws std::invalid_argument("line break in " + what) when text holds a CR or LF: on the wire such
  // a text would end its line, and what follows would pass for further headers or another request.
  static void checkNoLineBreak(const std::string& text, const std::string& what);

  static std::string lower(std::string text);
  static std::string upper(std::string text);

 private:
  std::map<std::string, std::string> entries_;
  std::int32_t expectContinue_ = 0;
};

}  // namespace rest
