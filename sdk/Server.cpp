/*
 * Checks and stores the settings of one transfer server. Host and relay names are trimmed first
 * and measured afterwards, so surrounding blanks do not count towards the limit. Both setters
 * throw before they change a member, so a rejected name leaves the server as it was.
 */
#include "sdk/Server.h"

#include <cctype>
#include <stdexcept>

namespace Plx {
namespace {

std::string trimWhitespace(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

void Server::setHost(const std::string& host) {
  std::string trimmed = trimWhitespace(host);
  if (trimmed.empty()) throw std::invalid_argument("Missing Host Name");
  if (trimmed.size() > kMaxNameLength) {
    throw std::invalid_argument("Host Name should not be longer than " + std::to_string(kMaxNameLength) +
                                " characters");
  }
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 have where char is signed.
  for (char& c : trimmed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  host_ = std::move(trimmed);
}

void Server::addRelay(const std::string& relay) {
  std::string trimmed = trimWhitespace(relay);
  if (trimmed.empty()) throw std::invalid_argument("Missing Relay");
  if (trimmed.size() > kMaxNameLength) {
    throw std::invalid_argument("Relay Name too long (>" + std::to_string(kMaxNameLength) + " characters");
  }
  relays_.push_back(std::move(trimmed));
}

// Returns copies in the order added, duplicates included; a kind without entries gives an empty
// vector.
std::vector<ServerProtocol> Server::getProtocolsOfKind(int32_t kind) const {
  std::vector<ServerProtocol> result;
  for (const ServerProtocol& protocol : protocols_) {
    if (protocol.kind == kind) result.push_back(protocol);
  }
  return result;
}

}  // namespace Plx
