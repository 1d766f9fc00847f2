/*
 * Converts between a command-line text and an argument list, in both directions. Both turn on
 * counting the backslashes in front of a double quote, since only there do they act as escapes.
 */
#include "platform/CommandLine.h"

namespace platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitCommandLineArguments(const std::string& text) {
  std::vector<std::string> arguments;
  const std::size_t end = text.size();
  std::size_t at = 0;
  bool quoted = false;
  for (;;) {
    while (at < end && isBlank(text[at])) ++at;
    if (at == end) break;
    std::string argument;
    for (;;) {
      std::size_t backslashes = 0;
      while (at < end && text[at] == '\\') {
        ++at;
        ++backslashes;
      }
      bool literal = true;
      if (at < end && text[at] == '"') {
        // An even count leaves the quote as a delimiter, an odd one makes it literal: three
        // backslashes and a quote give one backslash and a quote character.
        if (backslashes % 2 == 0) {
          if (quoted && at + 1 < end && text[at + 1] == '"') {
            ++at;  // "" inside a quoted part: one literal quote, still quoted
          } else {
            literal = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      argument.append(backslashes, '\\');
      // A quoted part that is never closed runs to the end of the text.
      if (at == end || (!quoted && isBlank(text[at]))) break;
      if (literal) argument += text[at];
      ++at;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string joinCommandLineArguments(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
      text += argument;  // backslashes are literal where no double quote follows them
      continue;
    }
    text += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      text += c;
    }
    // The closing quote follows directly, so a final run is doubled: an argument "a b\" ends in
    // two backslashes before its quote.
    text.append(2 * backslashes, '\\');
    text += '"';
  }
  return text;
}

}  // namespace platform
