#pragma once
// LocalLinkPort: where this user's transfer client listens for its local links, told to the programs
// that dial it (the user process, the watchdog) through a small file of the application folder,
// "TessarinClient.port" (the port in decimal and a line feed). The configured api-port is the port the
// client tries first; when another user's program holds it on this machine, the client listens on a
// free port of its own and publishes that one, so that each user's programs find their own client and
// never another user's (whose certificate they would refuse anyway). The dialling side also dials no
// port that only other users' programs listen on (WSConnector), whatever the file says.
//
// - publish: the client, each time it starts listening; written atomically (a reader sees the old or
//   the new number).
// - read: the dialling side, before each attempt: the published port when the file is a regular file
//   of this user holding a valid port (1 to 65535), else the configured one. A file of another owner
//   or a link in its place counts as absent (so nothing relies on the folder's mode).
// - mark: what changes with each publication (file identity and time), "" without a file. A dialling
//   side that saw its attempt fail keeps the mark of that moment and dials again as soon as it differs:
//   the client has just begun to listen.

#include <cstdint>
#include <string>

class AppEnvironment;

namespace link_port {

constexpr const char* kFileName = "TessarinClient.port";

std::string filePath(const AppEnvironment& environment);
// 0, or the errno of the failing step.
int publish(const AppEnvironment& environment, std::uint16_t port);
std::uint16_t read(const AppEnvironment& environment, std::uint16_t configured);
std::string mark(const AppEnvironment& environment);

// The port a file's text names: decimal digits, an optional line feed; 0 for anything else.
std::uint16_t parse(const std::string& text);

}  // namespace link_port
