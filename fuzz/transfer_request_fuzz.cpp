// Texts of a create-transfer request that the transfer client turns into engine properties, and the
// payload of a "set_bandwidth" command. Checks that the properties come out in ascending byte order
// of their names, one per name, and that a bandwidth is taken only when it is decimal digits with
// blanks around them that fit 64 bits, with exactly their value.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/TransferConfigurator.h"
#include "client/TransferManager.h"
#include "fuzz/FuzzSupport.h"

using client::TransferConfigurator;
using client::TransferManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  TransferConfigurator configurator(0);
  const TransferConfigurator::PropertyList properties = configurator.parseTransferParameters(text);
  for (size_t i = 1; i < properties.size(); ++i) FUZZ_CHECK(properties[i - 1].first < properties[i].first);

  std::uint64_t bandwidth = 0;
  if (TransferManager::parseBandwidth(text, bandwidth)) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    const std::string digits = text.substr(begin, end - begin);
    FUZZ_CHECK(!digits.empty());
    for (char c : digits) FUZZ_CHECK(c >= '0' && c <= '9');
    errno = 0;
    const unsigned long long expected = std::strtoull(digits.c_str(), nullptr, 10);
    FUZZ_CHECK(errno == 0 && expected == bandwidth);
  }
  return 0;
}
