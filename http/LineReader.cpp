/*
 * Reads a line byte by byte straight from the stream's buffer, setting the stream's state by hand.
 */
#include "http/LineReader.h"

#include <stdexcept>

namespace rest {

const char* const lineTooLongText = "response line too long";

std::istream& readLine(std::istream& in, std::string& line, std::size_t limit) {
  using traits = std::istream::traits_type;
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  if (!in.good() || buffer == nullptr) {
    in.setstate(std::ios::failbit);
    return in;
  }
  for (;;) {
    const traits::int_type c = buffer->sbumpc();
    if (traits::eq_int_type(c, traits::eof())) {
      // After a last line without ending, the next call finds nothing and sets the mark.
      if (line.empty()) in.setstate(std::ios::eofbit);
      break;
    }
    const char ch = traits::to_char_type(c);
    if (ch == '\n') break;
    if (ch == '\r') {
      // Peeks first, so the byte after a lone CR stays for the next line.
      if (traits::eq_int_type(buffer->sgetc(), traits::to_int_type('\n'))) buffer->sbumpc();
      break;
    }
    if (line.size() >= limit) throw std::runtime_error(lineTooLongText);
    line.push_back(ch);
  }
  return in;
}

}  // namespace rest
