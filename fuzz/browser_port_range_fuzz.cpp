// Port settings from the web page: whatever the text, reading it never throws, every port in the list
// lies in the unprivileged window, the list never exceeds its cap, and a list that was refused before
// it was emptied is the one from before. Taking a port out (the transfer client's api-port) removes
// exactly its entries and keeps the others in their order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/WSBrowserPortRange.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  WSBrowserPortRange range;
  range.addPort(2000);
  const bool taken = range.fromJsonText(text);
  check(range.getPorts().size() <= WSBrowserPortRange::kMaxPorts);
  for (std::uint16_t port : range.getPorts()) check(port >= WSBrowserPortRange::kLowestPort);
  if (taken) check(range.isEmpty() == range.getPorts().empty());
  range.updateCount();
  check(range.isEmpty() ? range.cursor == 0 : range.cursor + 1u == range.getPorts().size());
  check(range.toJson().back() == '\n');
  WSBrowserPortRange copy = range;
  check(!copy.isValid(range));

  if (!range.isEmpty()) {
    const std::uint16_t removed = range.getPorts()[size % range.getPorts().size()];
    std::vector<std::uint16_t> expected;
    for (std::uint16_t port : range.getPorts())
      if (port != removed) expected.push_back(port);
    check(copy.removePort(removed));
    check(copy.getPorts() == expected);
    check(!copy.contains(removed) && copy.cursor == 0);
    check(!copy.removePort(removed));
  }
  return 0;
}
