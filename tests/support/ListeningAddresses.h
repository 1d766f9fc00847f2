#pragma once
// The local addresses that TCP sockets of this network namespace listen on at one port, as the kernel
// lists them in /proc/net/tcp and /proc/net/tcp6 ("127.0.0.1", "0.0.0.0", "::1", "::", ...). It sees
// sockets, never processes: a test asks about a port it chose for its own server.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace test_support {

inline std::set<std::string> listeningAddresses(std::uint16_t port) {
  constexpr const char* kListen = "0A";
  std::set<std::string> found;
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = local.find(':');
      if (state != kListen || colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // Each 32-bit word is printed as the host reads the address's bytes.
      const std::string hex = local.substr(0, colon);
      char text[INET6_ADDRSTRLEN] = {};
      if (!v6 && hex.size() == 8) {
        in_addr address{};
        address.s_addr = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
        ::inet_ntop(AF_INET, &address, text, sizeof text);
      } else if (v6 && hex.size() == 32) {
        in6_addr address{};
        for (int word = 0; word < 4; ++word) {
          const auto value = static_cast<std::uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
          std::memcpy(address.s6_addr + word * 4, &value, 4);
        }
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
      }
      found.insert(text);
    }
  }
  return found;
}

}  // namespace test_support
