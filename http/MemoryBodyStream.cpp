/*
 * Serves a string as a stream without copying it again: the buffer's get area points into
 * content_, and seeks only move the read position. content_ must therefore stay unchanged while
 * the stream lives.
 */
#include "http/MemoryBodyStream.h"

namespace rest {

// The base starts without a buffer because buffer_ is constructed only after it.
memory_body_stream::memory_body_stream(std::string content) : std::iostream(nullptr), content_(std::move(content)) {
  buffer_.view(content_);
  // Also clears the bad mark that the null buffer left on the stream.
  rdbuf(&buffer_);
}

void memory_body_stream::view_buffer::view(const std::string& text) {
  // Only read: the get area is never written through.
  char* begin = const_cast<char*>(text.data());
  setg(begin, begin, begin + text.size());
}

memory_body_stream::view_buffer::pos_type memory_body_stream::view_buffer::seekoff(off_type offset,
                                                                                    std::ios_base::seekdir direction,
                                                                                    std::ios_base::openmode which) {
  // A seek that includes the write side is refused, even combined with reading.
  if ((which & std::ios_base::out) || !(which & std::ios_base::in)) return pos_type(off_type(-1));
  const off_type size = egptr() - eback();
  off_type base = 0;
  if (direction == std::ios_base::cur) base = gptr() - eback();
  else if (direction == std::ios_base::end) base = size;
  const off_type target = base + offset;
  // The size itself is allowed: with 10 bytes, end - 3 gives 7, end + 0 gives 10, and end + 1
  // fails.
  if (target < 0 || target > size) return pos_type(off_type(-1));
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

memory_body_stream::view_buffer::pos_type memory_body_stream::view_buffer::seekpos(pos_type position,
                                                                                    std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace rest
