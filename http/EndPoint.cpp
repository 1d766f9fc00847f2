/*
 * Looks up a host name for IPv4 stream sockets and keeps the resolver's list in a shared object,
 * whose destructor frees it.
 */
#include "http/EndPoint.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace rest {
namespace net {

end_point_t::~end_point_t() {
  if (addresses) ::freeaddrinfo(addresses);
}

std::shared_ptr<end_point_t> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  auto endPoint = std::make_shared<end_point_t>();
  endPoint->host = host;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &endPoint->addresses) != 0 || !endPoint->addresses)
    throw std::runtime_error("could not resolve host");

  auto* ipv4 = reinterpret_cast<sockaddr_in*>(endPoint->addresses->ai_addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
  endPoint->address = text;
  // The lookup named no service, so the port is filled in here, in network byte order: 443 is
  // stored as the bytes 01 BB.
  ipv4->sin_port = htons(port);
  return endPoint;
}

}  // namespace net
}  // namespace rest
