#pragma once
// TransferRequestHandler: the process module that answers the user process's "create_transfer" and
// "start_transfer" commands (registered on the remote command channel at start, removed at stop).
//
// "create_transfer": the payload is the transfer request document. It is read once
// (TransferConfigProperties, which resolves a download's destination folder); the request is an
// upload when its engine mode is exactly "SEND", else a download. The transfer manager creates the
// transfer from that same resolved document, so the destination the response reports is the one the
// engine uses. The response ("ok" with the top-level "transferId" set, else "error") carries the
// document as compact JSON.
// "start_transfer": starts the transfer named by the payload's "transferId"; "ok" once started, else
// "error"; the payload goes back unchanged.
//
// Every command gets exactly one response; failures are logged ("Cloud not create transfer: ",
// "Error starting transfer:") and never thrown. No state, no lock: commands may run concurrently on
// the channel's threads. The manager and channel are looked up at each use.

#include <memory>
#include <string>

#include "client/ITransferRequestHandler.h"
#include "modules/base/IProcessModule.h"

namespace logger {
class logger;
}

namespace client {

class TransferRequestHandler : public ITransferRequestHandler, public IProcessModule {
 public:
  TransferRequestHandler();
  ~TransferRequestHandler() override = default;

  std::string getModuleName() override { return "TransferRequestHandler"; }
  void initialize() override {}
  void start() override { registerCommandHandlers(); }
  void stop() override { unregisterCommandHandlers(); }
  void cleanup() override {}

  bool removeTransfer(const std::string& transferId) override;
  void registerCommandHandlers() override;
  void unregisterCommandHandlers() override;
  void sendResponse(const std::shared_ptr<CommandResponse>& response) override;
  void onCreateTransfer(const std::shared_ptr<CommandRequest>& request) override;
  void onStartTransfer(const std::shared_ptr<CommandRequest>& request) override;
  void startTransfer(const std::string& transferId) override;
  std::shared_ptr<TransferId> createTransfer(bool download, const std::string& request) override;

 private:
  std::shared_ptr<logger::logger> log_;
};

}  // namespace client
