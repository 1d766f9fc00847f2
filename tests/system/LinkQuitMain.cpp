// LinkQuit: the desktop's Quit as the whole-product run (scripts/system-run.sh) gives it while no user
// host drives the user library: a peer of the local link, with the installation's certificate, that
// begins a "TessarinUser" session with the transfer client and sends it the remote command "shutdown",
// as the user process's Quit does. The client answers, tells the watchdog "shut_down" and ends.
//
//   LinkQuit --application-folder DIR --port PORT
//
// Connects for at most 30 s, waits 20 s for the session and for the answer. Prints the answer's status;
// exit status 0 when it is "ok", 1 when the client refused or never answered, 2 for a bad command line.
// The installation's key file is TESSARIN_KEY_FILE, as for the programs.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "common/AppEnvironment.h"
#include "tests/client/LinkPeer.h"
#include "tests/support/PollUntil.h"

int main(int argc, char** argv) {
  std::string folder;
  long port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--application-folder") folder = argv[i + 1];
    else if (name == "--port") port = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (argc != 5 || folder.empty() || port < 1 || port > 65535) {
    std::cerr << "usage: LinkQuit --application-folder DIR --port PORT\n";
    return 2;
  }
  using namespace std::chrono_literals;
  link_test::LinkPeer peer(AppEnvironment::create(fileops::FilePath(folder)), static_cast<std::uint16_t>(port));
  if (!pollUntil([&] { return peer.connect(); }, 30s)) {
    std::cerr << "LinkQuit: the client's local link at port " << port << " never served\n";
    return 1;
  }
  peer.beginSession("TessarinUser");
  peer.start();
  if (!peer.waitSession()) {
    std::cerr << "LinkQuit: the client began no session\n";
    return 1;
  }
  const auto answer = peer.request("shutdown", "");
  if (!answer) {
    std::cerr << "LinkQuit: no answer to \"shutdown\"\n";
    return 1;
  }
  std::cout << "shutdown: " << answer->getStatus() << "\n";
  return answer->getStatus() == "ok" ? 0 : 1;
}
