/*
 * Forwards the public calls to one ServerCore, which the constructor creates from the options and
 * this object alone owns. Holding it by pointer lets the header do with a forward declaration.
 * Fault queries and the observer go to the core's transcript.
 */
#include "tests/engine/transfer_server/TransferServer.h"

#include "tests/engine/transfer_server/ServerCore.h"

TransferServer::TransferServer(TransferServerOptions options) : core_(std::make_unique<ServerCore>(std::move(options))) {}

// Defined here because unique_ptr needs the complete ServerCore to delete it. After an explicit
// stop() this is a second call, which the core has to bear.
TransferServer::~TransferServer() { core_->stop(); }

std::uint16_t TransferServer::port() const { return core_->port(); }

const std::string& TransferServer::caCertificatePem() const { return core_->credentials().caCertificatePem(); }

const std::string& TransferServer::serverCertificatePem() const {
  return core_->credentials().serverCertificatePem();
}

const Transcript& TransferServer::transcript() const { return core_->transcript(); }

void TransferServer::observe(Transcript::Observer observer) { core_->transcript().observe(std::move(observer)); }

std::vector<std::string> TransferServer::faults() const { return core_->transcript().faults(); }

std::vector<std::string> TransferServer::itcParameters() const { return core_->itcParameters(); }

std::vector<std::string> TransferServer::packageLines() const { return core_->packageLines(); }

bool TransferServer::sendOnControl(const std::string& line) { return core_->sendOnControl(line); }

void TransferServer::stop() { core_->stop(); }

double TransferServer::threadCpuSeconds() const { return core_->endedThreadsCpuSeconds(); }
