#pragma once
// WSConnectionValidator: the local host set, the IP addresses by which a program on this machine
// reaches a local websocket server, and the check of a peer's address against it.
//
// The set is built from what the name "localhost" resolves to (stream sockets over TCP, any family,
// only families configured on the machine); the machine's other addresses are not local. When the
// resolution fails the set is exactly {127.0.0.1} and one warning says why. An IPv4-mapped IPv6
// address (::ffff:127.0.0.1) is an IPv6 address and is local only when the resolution answered it.
//
// The resolver is injectable: it answers the address texts of a name in the order of its answer and
// throws (std::system_error or any exception) on failure. The default one asks the system resolver.
//
// No lock of its own: the listener fills the set on the controller's thread before its threads start;
// afterwards only its I/O thread calls isLocal (which fills an empty set first).

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "logging/Logger.h"

class WSConnectionValidator {
 public:
  using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

  // An empty resolver means the system resolver (resolveHost).
  explicit WSConnectionValidator(Resolver resolver = {});

  // addHostAddresses("localhost").
  void init();
  // Adds every address the name resolves to; a failed resolution leaves exactly {127.0.0.1}.
  void addHostAddresses(const std::string& host);
  // Whether the address text (IPv6 with optional "%scope", or IPv4) is in the set; fills an empty set
  // first. Text that is no IP address throws std::system_error (invalid argument).
  bool isLocal(const std::string& address);

  // The set's addresses as text, in set order (IPv4 first, by value; then IPv6 by bytes and scope).
  std::vector<std::string> addresses() const;

  // The system resolver: TCP stream results of the name with an empty service; `addressConfigured`
  // adds AI_ADDRCONFIG. Throws std::system_error "resolve: ..." on failure.
  static std::vector<std::string> resolveHost(const std::string& host, bool addressConfigured);

  struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    std::uint32_t scope = 0;
    bool operator<(const Address& other) const;
    bool operator==(const Address& other) const;
  };
  // Parses IPv6 (with optional "%scope") first, then IPv4; throws std::system_error (invalid argument).
  static Address parseAddress(const std::string& text);
  static std::string addressText(const Address& address);

 private:
  LoggerPtr log_;
  Resolver resolver_;
  std::set<Address> set_;
};
