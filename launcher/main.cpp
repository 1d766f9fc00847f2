// TessarinApp.exe: the launcher program. Its arguments are joined into the one command-line text the
// launcher reads (platform::joinCommandLineArguments, the inverse of how a text is split). The
// application's program names come from TESSARIN_PROGRAM_NAMES when it is set, as the install
// helper's do.

#include <csignal>
#include <string>
#include <vector>

#include "launcher/LauncherMain.h"
#include "platform/CommandLine.h"
#include "platform/Utf16Codec.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  LauncherMainHooks hooks;
  hooks.programsFromEnvironment = true;
  return launcherMain(platform::utf8ToUtf16(platform::joinCommandLineArguments(arguments)), hooks);
}
