// The port file of the local link and the kernel's socket tables and dumps: whatever the text,
// reading never throws; a port taken from the file is one that its own text names again; a table's
// holders come from its lines in any state, each line on its own (the table's holders are those of
// its lines read one by one), and a dump's holders each from a whole message.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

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

  const std::vector<platform::PortHolder> holders = platform::portHoldersInTable(text, asked);
  std::istringstream lines(text);
  std::string header, line;
  std::getline(lines, header);
  std::vector<platform::PortHolder> oneByOne;
  while (std::getline(lines, line))
    for (const platform::PortHolder& holder : platform::portHoldersInTable(header + "\n" + line + "\n", asked))
      oneByOne.push_back(holder);
  FUZZ_CHECK(holders == oneByOne);

  platform::DumpEnd end = platform::DumpEnd::More;
  const auto dumped = platform::portHoldersInDump(text, asked, end);
  FUZZ_CHECK(dumped.size() <= size / (sizeof(nlmsghdr) + sizeof(inet_diag_msg)));
  return 0;
}
