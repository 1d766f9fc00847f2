#pragma once
// One transfer server of a transfer: its host, its relays, its protocol entries and an optional CA
// certificate. A copyable value, not locked: the host configures it on one thread before the start.

#include <cstdint>
#include <string>
#include <vector>

namespace Plx {

// kind: 0 udp, 1 tcp, 2 http; port 0 when none is given.
struct ServerProtocol {
  int32_t kind = 0;
  int32_t port = 0;
};

class Server {
 public:
  static constexpr std::size_t kMaxNameLength = 128;

  // Trims white space at both ends and stores the host lower-cased. Throws std::invalid_argument
  // "Missing Host Name" for an empty result, "Host Name should not be longer than 128 characters" for a
  // longer one.
  void setHost(const std::string& host);
  // Trims and appends the relay as written. Throws std::invalid_argument "Missing Relay", or
  // "Relay Name too long (>128 characters" for a longer one.
  void addRelay(const std::string& relay);
  void addProtocol(const ServerProtocol& protocol) { protocols_.push_back(protocol); }
  // Any text, unchecked; empty means the transfer's ca_certificate applies.
  void setCaCertificate(const std::string& pem) { caCertificate_ = pem; }

  const std::string& getHost() const { return host_; }
  const std::vector<std::string>& getRelays() const { return relays_; }
  const std::vector<ServerProtocol>& getProtocols() const { return protocols_; }
  // The entries of one kind, in order.
  std::vector<ServerProtocol> getProtocolsOfKind(int32_t kind) const;
  const std::string& getCaCertificate() const { return caCertificate_; }

 private:
  std::string host_;
  std::vector<std::string> relays_;
  std::vector<ServerProtocol> protocols_;
  std::string caCertificate_;
};

}  // namespace Plx
