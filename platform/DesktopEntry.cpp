/*
 * Builds desktop-entry values in two layers: each argument is quoted for the command line, then
 * the joined command is escaped as a string value.
 */
#include "platform/DesktopEntry.h"

namespace platform {

std::string desktopEntryValue(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string desktopExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // "%%" is a literal percent sign, not a field code
    quoted += c;
  }
  return quoted + "\"";
}

std::string desktopExecCommand(const std::string& program, const std::vector<std::string>& arguments) {
  std::string command = desktopExecArgument(program);
  for (const std::string& argument : arguments) command += " " + desktopExecArgument(argument);
  // The order matters, because a reader undoes the value escapes first. The argument a$b becomes
  // "a\$b" when quoted and "a\\$b" in the file.
  return desktopEntryValue(command);
}

}  // namespace platform
