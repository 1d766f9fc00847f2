#pragma once
// The message box of the programs without a window (the launcher, the watchdog, the install helper):
// what the user must see when a program cannot go on, with the system's default caption and an OK
// button. There is no desktop session to show it in, so the text goes where a user or a supervising
// program reads it:
//
// - standard error, as one line;
// - in a program with the test hooks only (platform::buildHasTestHooks: the tests and the tests'
//   variants of the programs, never a shipped one), when the environment variable
//   TESSARIN_MESSAGEBOX_LOG names a file, one line appended to it (the file is created when missing,
//   mode 0600). The whole line is written in one append, so that boxes
//   of several programs never interleave. A file that cannot be opened or written is passed over.
//
// A line is the text with its backslashes doubled and each carriage return and line feed written as
// "\r" and "\n", so a text of several lines stays one line and can be read back exactly.
//
// messageBox returns at once (the user's OK is implied) and never throws.

#include <string>

namespace platform {

// Shows `text` (UTF-8).
void messageBox(const std::string& text);

// The one-line form of `text` described above.
std::string messageBoxLine(const std::string& text);

}  // namespace platform
