#pragma once
// A resolved IPv4 destination, shared by the sockets that connect to it.

#include <cstdint>
#include <memory>
#include <string>

struct addrinfo;

namespace rest {
namespace net {

struct end_point_t {
  end_point_t() = default;
  ~end_point_t();
  end_point_t(const end_point_t&) = delete;
  end_point_t& operator=(const end_point_t&) = delete;

  std::string address;  // the first resolved address, dotted
  std::string host;     // the host name as asked
  std::string service;  // always empty: resolution asks for no service
  // The resolver's list; only the first entry is used, and it carries the port.
  addrinfo* addresses = nullptr;
};

// Resolves host to its first IPv4 address with port. Throws std::runtime_error "could not resolve host".
std::shared_ptr<end_point_t> resolve(const std::string& host, std::uint16_t port);

}  // namespace net
}  // namespace rest
