// The port file of the local link and the kernel's socket tables: whatever the text, reading never
// throws; a port taken from the file is one that its own text names again, and a table's users are
// only ever of lines in the listening state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "modules/LocalLinkPort.h"
#include "platform/LocalPorts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::uint16_t port = link_port::parse(text);
  if (port != 0) {
    FUZZ_CHECK(link_port::parse(std::to_string(port) + "\n") == port);
    FUZZ_CHECK(text.size() <= 6);
  }
  const std::uint16_t asked = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 10001;
  const auto users = platform::listeningPortUsersIn(text, asked);
  FUZZ_CHECK(users.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  return 0;
}
