#pragma once
// Connection addresses and the connectors that dial them, built afresh for every attempt of a run.
//
// Serial mode (the table holds property servers): one address per server; the serial connector tries
// the protocols UDP, TCP, HTTP in that order and, within each, every address in list order, giving
// the engine each address's own CA certificate (or none) before it dials. Its positions (protocol,
// address) only move forward: connect stops on the address that connected, next moves past it.
//
// Parallel mode (no servers): one address holding url_list and ca_certificate; the engine works
// through the whole list in one connect call, and next always says there is nothing more.
//
// URL of a serial address: the scheme of the kind ("cvwan://", "cvtcp://", "http://"), the host,
// "@" and the relay when there is one, ":" and the port when it is not 0; one URL per relay (or one
// without), per entry of that kind, joined by "|".
//
// Used on the transfer's run thread only; the logger is shared with the transfer, which outlives the
// connector. Lines go to the log only while the transfer logger is verbose.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/ITransferEngine.h"
#include "sdk/Server.h"
#include "sdk/TeclLogger.h"

namespace Plx {

class TransferVariableTable;

class IServerConnectionAddress {
 public:
  virtual ~IServerConnectionAddress() = default;
  // The URL list dialled as a whole (parallel), or the empty text.
  virtual std::string getUrl() const = 0;
  // The URL list for one protocol kind (serial), or the empty text.
  virtual std::string getUrl(int32_t kind) const = 0;
  virtual std::string getCaCertificate() const = 0;
};

class SerialServerConnectionAddressImpl : public IServerConnectionAddress, public Server {
 public:
  explicit SerialServerConnectionAddressImpl(const Server& server) : Server(server) {}
  std::string getUrl() const override { return std::string(); }
  std::string getUrl(int32_t kind) const override;
  // The server's own certificate, normalised.
  std::string getCaCertificate() const override;
};

class ParallelServerConnectionAddressImpl : public IServerConnectionAddress {
 public:
  ParallelServerConnectionAddressImpl(std::string urlList, std::string caCertificate)
      : urlList(std::move(urlList)), caCertificate(std::move(caCertificate)) {}
  std::string getUrl() const override { return urlList; }
  std::string getUrl(int32_t) const override { return std::string(); }
  std::string getCaCertificate() const override { return caCertificate; }

  std::string urlList;
  std::string caCertificate;
};

using ConnectionAddresses = std::vector<std::shared_ptr<IServerConnectionAddress>>;

class ServerConnector {
 public:
  virtual ~ServerConnector() = default;
  // 0 when connected, else the engine's last result (1 when nothing was dialled).
  virtual int connect(ITransferEngine& engine) = 0;
  // Moves past the current position; false when nothing is left.
  virtual bool next() = 0;

  void setAddresses(const ConnectionAddresses& addresses);
  void setLogger(std::shared_ptr<TeclLogger> logger) { logger_ = std::move(logger); }

 protected:
  void log(const std::string& text) const;
  // Gives the engine the address's certificate, dials urlList and logs both outcomes.
  int dial(ITransferEngine& engine, const std::string& urlList) const;

  ConnectionAddresses addresses_;
  std::size_t position_ = 0;

 private:
  std::shared_ptr<TeclLogger> logger_;
};

class SerialServerConnectorImpl : public ServerConnector {
 public:
  // std::runtime_error "Expecting at least 1 connection end-point, received: 0" without addresses.
  int connect(ITransferEngine& engine) override;
  bool next() override;

 private:
  std::size_t protocol_ = 0;  // position in the protocol order UDP, TCP, HTTP
};

class ParallelServerConnectorImpl : public ServerConnector {
 public:
  // std::runtime_error "Expecting 1 connection end-point, received: " + the count unless exactly one.
  int connect(ITransferEngine& engine) override;
  bool next() override { return false; }
};

// One serial address per server of property servers (its parse errors pass out), else one parallel
// address from url_list and ca_certificate.
ConnectionAddresses createConnectionAddresses(const TransferVariableTable& table);
std::shared_ptr<ServerConnector> createServerConnector(const TransferVariableTable& table);

}  // namespace Plx
