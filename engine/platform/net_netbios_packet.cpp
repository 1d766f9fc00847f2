// The NetBIOS name-service datagrams: the queried name, the query and the check of an answer. Pure
// functions, apart from the exchange in net_netbios.cpp, so that the answer parser can be fuzzed alone.

#include <cstring>

#include "engine/platform/net_netbios.h"

namespace {

uint16_t read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

int32_t net_netbios_name(const char* host, unsigned char name[16]) {
  if (host == nullptr) return -1;
  const char* dot = std::strchr(host, '.');
  const size_t label = dot ? static_cast<size_t>(dot - host) : std::strlen(host);
  if (label > 128) return -1;
  for (size_t i = 0; i < 15; ++i) {
    char c = i < label ? host[i] : ' ';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name[i] = static_cast<unsigned char>(c);
  }
  name[15] = 0;
  return 0;
}

int32_t net_netbios_build_query(const unsigned char name[16], uint16_t transaction_id,
                                unsigned char packet[NET_NETBIOS_QUERY_SIZE]) {
  std::memset(packet, 0, NET_NETBIOS_QUERY_SIZE);
  packet[0] = static_cast<unsigned char>(transaction_id >> 8);
  packet[1] = static_cast<unsigned char>(transaction_id);
  packet[2] = 0x01;  // recursion desired
  packet[3] = 0x10;  // broadcast
  packet[5] = 1;     // one question
  packet[12] = 32;
  for (int i = 0; i < 16; ++i) {
    packet[13 + 2 * i] = static_cast<unsigned char>('A' + (name[i] >> 4));
    packet[14 + 2 * i] = static_cast<unsigned char>('A' + (name[i] & 0x0F));
  }
  packet[45] = 0;
  packet[47] = 0x20;  // type NB
  packet[49] = 0x01;  // class IN
  return NET_NETBIOS_QUERY_SIZE;
}

int32_t net_netbios_parse_answer(const unsigned char* data, int32_t length, uint16_t transaction_id,
                                 uint32_t* address) {
  if (data == nullptr || length < NET_NETBIOS_ANSWER_MIN) return 0;
  if (read16(data) != transaction_id) return 0;
  const unsigned char flags_high = data[2];
  const unsigned char flags_low = data[3];
  if (!(flags_high & 0x80)) return 0;               // response
  if (((flags_high >> 3) & 0x0F) != 0) return 0;    // opcode query
  if (!(flags_low & 0x10)) return 0;                // broadcast
  if ((flags_low & 0x0F) != 0) return 0;            // result code
  if (read16(data + 4) != 0 || read16(data + 6) == 0) return 0;
  const int32_t label = data[12];
  if (label < 1 || label > 32) return 0;
  int32_t offset = 13 + label;
  if (offset >= length || data[offset] != 0) return 0;
  ++offset;
  // Type, class, time to live and data length, then the first name entry: two flag bytes and the address.
  if (offset + 10 > length) return 0;
  const int32_t data_length = read16(data + offset + 8);
  if (data_length <= 5) return 0;
  const int32_t entry = offset + 10;
  if (entry + 6 > length) return 0;
  std::memcpy(address, data + entry + 2, 4);
  return 1;
}

