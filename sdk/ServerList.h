#pragma once
// The servers property of a transfer and the file-encryption configuration, both JSON texts.
//
// Servers JSON: an array of server objects, or one server object. Members: "target" (host name,
// mandatory), "caCert" (PEM text), "relays" (array of host names), "protocols" (object of protocol
// name, "udp", "tcp" or "http" in any case, to an unsigned port). Written compact, members in name
// order, one line feed at the end.
//
// File-encryption configuration: an object with the text members "key" and "iv".
//
// Pure functions of their input; no state, no locks.

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/Server.h"

namespace Plx {

// Protocol kinds and their JSON names: 0 "udp", 1 "tcp", 2 "http". std::out_of_range
// "invalid map<K, T> key" for any other kind or name.
const char* protocolName(int32_t kind);
int32_t protocolKind(const std::string& lowerCaseName);

// A text that does not parse, or a JSON null, gives an empty list; an element without a "target" is
// skipped. Invalid host or relay names (std::invalid_argument of Server) and unknown protocol names
// (std::out_of_range) end the read and pass out.
std::vector<Server> parseServers(const std::string& json);
// CA certificates are written normalised (escaped line breaks made real). std::out_of_range for a
// protocol kind outside 0..2; of two entries of one kind the later port stays.
std::string serializeServers(const std::vector<Server>& servers);

class FileCryptConfig {
 public:
  // std::runtime_error "file encryption config format is wrong" for text that is not JSON, not an
  // object, or lacks a text "key" or "iv".
  void parse(const std::string& json);
  const std::string& key() const { return key_; }
  const std::string& iv() const { return iv_; }

 private:
  std::string key_;
  std::string iv_;
};

}  // namespace Plx
