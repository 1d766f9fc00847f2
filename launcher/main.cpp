// TessarinApp.exe: the launcher program. Its arguments are joined into the one command-line text the
// launcher reads (platform::joinCommandLineArguments, the inverse of how a text is split).

#include <csignal>
#include <string>
#include <vector>

#include "launcher/LauncherMain.h"
#include "platform/CommandLine.h"
#include "platform/Utf16Codec.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return launcherMain(platform::utf8ToUtf16(platform::joinCommandLineArguments(arguments)));
}
