#pragma once
// Standard Base64 ("=" padding) on one line, without any line break, through the cipher library's
// Base64 coders: text is encoded in whole blocks straight into the result; canonical text (groups of 4,
// "=" only at the end) is decoded the same way, any other text through the streaming Base64 filter,
// which stops at the first character it cannot take. Logs on "base64"; throws nothing of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace logger {
class logger;
}

class Base64Codec {
 public:
  Base64Codec();

  std::string encode(const std::string& text) const;
  // The Base64 text of the first `count` bytes of `bytes` (count is clamped to 0..bytes.size()).
  std::string encodeBytes(const std::vector<unsigned char>& bytes, std::int32_t count) const;

  // Appends the Base64 text of `length` bytes at `data` to `out`.
  void appendEncoded(const unsigned char* data, std::size_t length, std::string& out) const;

  // Appends the decoded bytes to `out`. Text that cannot be decoded yields what was decoded before it.
  void decode(const std::string& text, std::vector<unsigned char>& out) const;
  // The same for the `size` characters at `text`.
  void decode(const char* text, std::size_t size, std::vector<unsigned char>& out) const;
  // Decodes canonical text (groups of 4, "=" only as the last one or two characters) into `out`, room
  // for `capacity` bytes, and returns the byte count: what decode gives for that text. -1 for any other
  // text, or when the bytes would not fit; decode takes those.
  long decodeCanonical(const char* text, std::size_t size, unsigned char* out, std::size_t capacity) const;
  std::string decodeToString(const std::string& text) const;

 private:
  std::string encodeRaw(const unsigned char* data, std::size_t length) const;

  std::shared_ptr<logger::logger> log_;
};
