#pragma once
// The value syntax of freedesktop.org desktop entries ("*.desktop" key files), for the entries the
// application writes: its URL-scheme handler and its shortcuts.
//
// A string value escapes backslash, line feed, tab and carriage return ("\\", "\n", "\t", "\r"), so
// that a value is always one line. An Exec value is a command line of its own on top of that: each
// argument in double quotes, with '"', '`', '$' and '\' escaped by a backslash inside the quotes, and
// '%' doubled so that no character of a path becomes a separator, a field code or an escape.

#include <string>
#include <vector>

namespace platform {

// `text` with the string-value escapes.
std::string desktopEntryValue(const std::string& text);

// One argument of an Exec value, quoted; the string-value escapes are not applied yet.
std::string desktopExecArgument(const std::string& argument);

// The Exec value that runs `program` with `arguments`, every one quoted, then escaped as a value.
std::string desktopExecCommand(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace platform
