/*
 * Builds the connection addresses of a transfer from its property table and dials them through the
 * engine. The presence of property servers selects serial mode, where connect walks protocols in
 * the outer loop and addresses in the inner one, and next moves on from the place where connect
 * stopped. Otherwise a single address carries a ready-made URL list that is dialled in one call.
 * Addresses must be set before connect, which throws without them.
 */
#include "sdk/ServerConnector.h"

#include <stdexcept>

#include "sdk/ServerList.h"
#include "sdk/TransferImpl.h"
#include "sdk/TransferVariableTable.h"

namespace Plx {
namespace {

// Indexed by protocol kind, and the serial connector passes its protocol_ counter as that kind, so
// the order here is also the order of the attempts.
const char* const kSchemes[] = {"cvwan://", "cvtcp://", "http://"};
constexpr std::size_t kProtocolCount = 3;  // the order UDP, TCP, HTTP is the kinds' own order

std::string key(const char* suffix) { return std::string(kEnginePropertyPrefix) + suffix; }

}  // namespace

std::string SerialServerConnectionAddressImpl::getUrl(int32_t kind) const {
  if (kind < 0 || kind >= static_cast<int32_t>(kProtocolCount)) return std::string();
  std::string list;
  const auto add = [&](const std::string* relay, const ServerProtocol& entry) {
    if (!list.empty()) list += "|";
    list += kSchemes[kind];
    list += getHost();
    if (relay != nullptr) list += "@" + *relay;
    const uint16_t port = static_cast<uint16_t>(entry.port);
    if (port != 0) list += ":" + std::to_string(port);
  };
  for (const ServerProtocol& entry : getProtocolsOfKind(kind)) {
    if (getRelays().empty()) {
      add(nullptr, entry);
    } else {
      for (const std::string& relay : getRelays()) add(&relay, entry);
    }
  }
  return list;
}

std::string SerialServerConnectionAddressImpl::getCaCertificate() const {
  // The qualified call reaches the stored text; an unqualified one would call this override again
  // without end.
  return TransferImpl::normalizePemText(Server::getCaCertificate());
}

void ServerConnector::setAddresses(const ConnectionAddresses& addresses) {
  addresses_ = addresses;
  position_ = 0;
}

void ServerConnector::log(const std::string& text) const {
  if (logger_) logger_->logIfVerbose(text);
}

int ServerConnector::dial(ITransferEngine& engine, const std::string& urlList) const {
  log("Connecting to URL: " + urlList);
  const int result = engine.connect(urlList);
  log("Connection to URL: " + urlList + (result != 0 ? " FAILED" : " SUCCEEDED"));
  return result;
}

int SerialServerConnectorImpl::connect(ITransferEngine& engine) {
  if (addresses_.empty()) {
    throw std::runtime_error("Expecting at least 1 connection end-point, received: " +
                             std::to_string(addresses_.size()));
  }
  // Starting at 1 lets the loops run and is also the answer when no address has a URL for any
  // protocol. An address skipped for its empty list leaves the previous result standing.
  int result = 1;
  while (protocol_ < kProtocolCount && result != 0) {
    while (position_ < addresses_.size() && result != 0) {
      const IServerConnectionAddress& address = *addresses_[position_];
      engine.setCaCertificate(address.getCaCertificate());
      const std::string urlList = address.getUrl(static_cast<int32_t>(protocol_));
      if (!urlList.empty()) result = dial(engine, urlList);
      // Only a failure moves on, so after a success the position still names the connected address
      // and next can step past it.
      if (result != 0) ++position_;
    }
    if (result != 0) {
      ++protocol_;
      position_ = 0;
    }
  }
  return result;
}

// Dials nothing: it steps past the current address, then searches for one that has a URL, so that
// a connect after true has something to dial. With two servers that both offer UDP and TCP, a
// connection to the second over UDP moves on to the first over TCP.
bool SerialServerConnectorImpl::next() {
  if (position_ < addresses_.size()) {
    ++position_;
  } else if (protocol_ >= kProtocolCount) {
    return false;
  } else {
    ++protocol_;
    position_ = 0;
  }
  while (protocol_ < kProtocolCount) {
    for (; position_ < addresses_.size(); ++position_) {
      if (!addresses_[position_]->getUrl(static_cast<int32_t>(protocol_)).empty()) return true;
    }
    ++protocol_;
    position_ = 0;
  }
  return false;
}

int ParallelServerConnectorImpl::connect(ITransferEngine& engine) {
  if (addresses_.size() != 1) {
    throw std::runtime_error("Expecting 1 connection end-point, received: " + std::to_string(addresses_.size()));
  }
  const IServerConnectionAddress& address = *addresses_.front();
  engine.setCaCertificate(address.getCaCertificate());
  return dial(engine, address.getUrl());
}

// Must test the same property as createServerConnector: serial addresses return an empty text from
// getUrl(), and the parallel one returns it for every kind, so a mismatched pair would have no URL
// to dial.
ConnectionAddresses createConnectionAddresses(const TransferVariableTable& table) {
  ConnectionAddresses addresses;
  if (table.has(key("servers"))) {
    for (const Server& server : parseServers(table.get(key("servers")))) {
      addresses.push_back(std::make_shared<SerialServerConnectionAddressImpl>(server));
    }
  } else {
    addresses.push_back(
        std::make_shared<ParallelServerConnectionAddressImpl>(table.get(key("url_list")), table.get(key("ca_certificate"))));
  }
  return addresses;
}

std::shared_ptr<ServerConnector> createServerConnector(const TransferVariableTable& table) {
  if (table.has(key("servers"))) return std::make_shared<SerialServerConnectorImpl>();
  return std::make_shared<ParallelServerConnectorImpl>();
}

}  // namespace Plx
