// The answers of name services that the engine reads: NetBIOS name-query answers (from any host on
// the local networks) and DNS answers (the host list's A query). The first two bytes are the
// transaction id the answer must carry; the rest is the datagram, given to both parsers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/net_dns_answer.h"
#include "engine/platform/net_netbios.h"

namespace {

void check_name(void* user, const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0 || length >= 128) abort();
  ++*static_cast<int32_t*>(user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
  // A copy of exactly the datagram's length, so that a read past its end is caught.
  const std::vector<unsigned char> datagram(data + 2, data + size);
  const auto length = static_cast<int32_t>(datagram.size());

  uint32_t address = 0;
  const int32_t accepted = net_netbios_parse_answer(datagram.data(), length, id, &address);
  if (accepted != 0 && accepted != 1) abort();
  if (accepted == 1 && length < NET_NETBIOS_ANSWER_MIN) abort();

  int32_t seen = 0;
  const int32_t passed = net_dns_answer_names(datagram.data(), length, check_name, &seen);
  if (passed != seen) abort();

  // The query builder round-trips the name it encodes.
  unsigned char name[16];
  const std::string host(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (net_netbios_name(host.c_str(), name) == 0) {
    unsigned char packet[NET_NETBIOS_QUERY_SIZE];
    if (net_netbios_build_query(name, id, packet) != NET_NETBIOS_QUERY_SIZE) abort();
    for (int i = 0; i < 16; ++i) {
      const int decoded = ((packet[13 + 2 * i] - 'A') << 4) | (packet[14 + 2 * i] - 'A');
      if (decoded != name[i]) abort();
    }
  }
  return 0;
}
