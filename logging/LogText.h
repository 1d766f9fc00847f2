#pragma once
// Texts of peers in log lines. A log line is one line: a text that a peer chose (a command or session
// name from the web page, a name out of a certificate) is shown with its control characters escaped,
// so that it can neither start a line of its own nor hide part of the line it stands in.

#include <string>

namespace logger {

// `text` with every control character (bytes 0x00-0x1F and 0x7F) written as \n, \r, \t or \xNN;
// every other byte, UTF-8 included, kept.
std::string escaped(const std::string& text);

}  // namespace logger
