#pragma once
// A response body held in memory: a stream over a string it owns, read, sought and rewound any number
// of times, never written (a write fails the stream). A cloned response reads its body through it, and
// its body reader takes the whole text from content() in one copy.

#include <iostream>
#include <streambuf>
#include <string>

namespace rest {

class memory_body_stream : public std::iostream {
 public:
  explicit memory_body_stream(std::string content);
  memory_body_stream(const memory_body_stream&) = delete;
  memory_body_stream& operator=(const memory_body_stream&) = delete;

  const std::string& content() const { return content_; }

 private:
  // Reads the string in place; seeks move within it (positions 0 to its size, any other is refused).
  class view_buffer : public std::streambuf {
   public:
    void view(const std::string& text);

   protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  };

  std::string content_;
  view_buffer buffer_;
};

}  // namespace rest
