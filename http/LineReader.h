#pragma once
// Reads one line of an HTTP response head.

#include <cstddef>
#include <istream>
#include <string>

namespace rest {

// The longest line of a response head (status line, header line, chunk size line) that is accepted.
constexpr std::size_t maxLineLength = 64 * 1024;
// The text of the error for a longer line.
extern const char* const lineTooLongText;

// Replaces `line` with the next line of `in`. A line ends at LF, CR LF or a lone CR; the ending is
// consumed and not stored. A stream that is not good gets the fail mark and nothing is read. At the end
// of the stream the end mark is set only when the line is empty, so a last line without an ending is
// returned with the stream still good. Exceptions of the stream buffer (socket errors) pass through.
// A line longer than `limit` bytes throws std::runtime_error(lineTooLongText): a peer that never ends
// its line must not fill the memory.
std::istream& readLine(std::istream& in, std::string& line, std::size_t limit = maxLineLength);

}  // namespace rest
