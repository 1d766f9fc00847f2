/*
 * Turns colon-separated program=name entries into a ProgramNames, starting from the defaults and
 * overwriting one field per entry. The environment variable reaches the parser only in a build
 * with test hooks. The first bad entry throws through refuse, so a partly filled result never gets
 * out.
 */
#include "common/ProgramNames.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/TestHooks.h"

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw std::runtime_error(std::string(kProgramNamesVariable) + " is not valid: " + why);
}

}  // namespace

ProgramNames parseProgramNames(const std::string& text) {
  ProgramNames names;
  if (text.empty()) return names;
  bool given[4] = {false, false, false, false};
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(':', start);
    const std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Splits at the first "=", so a name may itself contain one: "app=a=b" gives the name "a=b".
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) refuse("\"" + entry + "\" is no entry of the form program=name");
    const std::string program = entry.substr(0, equals);
    const std::string name = entry.substr(equals + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      refuse("\"" + name + "\" is no file name");
    static const char* const programs[] = {"app", "client", "user", "watchdog"};
    // Same order as programs, since one index picks the program, its given flag and the field to
    // write.
    std::string* const targets[] = {&names.app, &names.client, &names.user, &names.watchdog};
    std::size_t index = 0;
    while (index < 4 && program != programs[index]) ++index;
    if (index == 4) refuse("\"" + program + "\" is no program (app, client, user, watchdog)");
    if (given[index]) refuse("\"" + program + "\" is given twice");
    given[index] = true;
    *targets[index] = name;
    if (end == std::string::npos) break;
    // After a trailing ":" start equals the text's size, which substr accepts: "app=x:" yields an
    // empty last entry, refused for lacking "=".
    start = end + 1;
  }
  return names;
}

ProgramNames programNamesFromEnvironment() {
  // A program the user runs takes its names from nothing the user's environment says: otherwise a
  // variable would change which programs the launcher and the user interface count and end.
  if (!platform::buildHasTestHooks()) return ProgramNames();
  const char* text = std::getenv(kProgramNamesVariable);
  return parseProgramNames(text ? text : "");
}
