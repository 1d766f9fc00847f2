#pragma once
// Reads one line of an HTTP response head.

#include <istream>
#include <string>

namespace rest {

// Replaces `line` with the next line of `in`. A line ends at LF, CR LF or a lone CR; the ending is
// consumed and not stored. A stream that is not good gets the fail mark and nothing is read. At the end
// of the stream the end mark is set only when the line is empty, so a last line without an ending is
// returned with the stream still good. Exceptions of the stream buffer (socket errors) pass through.
std::istream& readLine(std::istream& in, std::string& line);

}  // namespace rest
