#pragma once
// Splitting of a command-line text into arguments by the rules of the Microsoft C runtime, so that a
// program started with a text sees the arguments it would see on Windows; and the inverse, the text of
// a program's arguments as Windows would have handed it over.

#include <string>
#include <vector>

namespace platform {

// The arguments of `text` (UTF-8), the program name not included:
// - blanks and tabs outside double quotes separate arguments; "" makes an empty argument;
// - a double quote starts or ends a quoted part, which may hold blanks; inside a quoted part two
//   double quotes give one literal double quote;
// - 2n backslashes before a double quote give n backslashes and the quote acts as above; 2n+1
//   backslashes before a double quote give n backslashes and a literal double quote;
// - backslashes not followed by a double quote are literal.
std::vector<std::string> splitCommandLineArguments(const std::string& text);

// The command-line text of `arguments`, joined by single blanks. An argument is written as it is unless
// it is empty or holds a blank, tab or double quote; then it is quoted by the same rules: in double
// quotes, each double quote escaped with a backslash, and each run of backslashes before a double quote
// (or before the closing quote) doubled. splitCommandLineArguments gives `arguments` back.
std::string joinCommandLineArguments(const std::vector<std::string>& arguments);

}  // namespace platform
