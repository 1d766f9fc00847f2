#pragma once
// The state of the local host list, shared by its files (net_host_list*.cpp, net_netbios.cpp). Every
// field is used under the host-list lock.

#include <cstdint>
#include <string>
#include <vector>

namespace net_host_list_detail {

constexpr size_t TEXT_LIMIT = 128;  // texts must be shorter
constexpr size_t WORK_BUFFER_SIZE = 4096;

struct netbios_target {
  uint32_t address;  // network order
  uint32_t mask;     // network order; answers come from any host under it
};

struct state {
  std::vector<std::string> names;
  std::vector<std::string> addresses;
  std::vector<std::string> work_names;
  std::vector<std::string> work_addresses;
  int32_t loaded = 0;

  std::vector<netbios_target> broadcasts;
  int32_t broadcasts_built = 0;
  int32_t targets_fixed = 0;  // set by a test: the broadcast list is not built from the interfaces
  int32_t netbios_port = 137;

  int32_t socket4 = -1;
  int32_t socket6 = -1;
  unsigned char work[WORK_BUFFER_SIZE];
};

state& get();

// Takes / releases the host-list lock; false when it cannot be taken.
bool lock();
void unlock();

// The cached datagram socket of the family (2 IPv4, 23 IPv6), created on first need; -1 on failure.
int32_t cached_socket(int32_t family);

// Adds a text to a list unless it is there already or too long; true when added.
bool add_unique(std::vector<std::string>& list, const std::string& text);

// Closes the NetBIOS state (broadcast list) and both sockets.
void release_sockets();

}  // namespace net_host_list_detail
