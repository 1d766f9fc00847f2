#pragma once
// What the rest of the client may ask of the transfer request handler (registered in the
// ServiceContainer as ITransferRequestHandler). See TransferRequestHandler.h.

#include <memory>
#include <string>

#include "modules/TransferId.h"

class CommandRequest;
class CommandResponse;

namespace client {

class ITransferRequestHandler {
 public:
  virtual bool removeTransfer(const std::string& transferId) = 0;
  virtual void registerCommandHandlers() = 0;
  virtual void unregisterCommandHandlers() = 0;
  virtual void sendResponse(const std::shared_ptr<CommandResponse>& response) = 0;
  virtual void onCreateTransfer(const std::shared_ptr<CommandRequest>& request) = 0;
  virtual void onStartTransfer(const std::shared_ptr<CommandRequest>& request) = 0;
  virtual void startTransfer(const std::string& transferId) = 0;
  // The new transfer's id, or none when it could not be created (the reason is logged).
  virtual std::shared_ptr<TransferId> createTransfer(bool download, const std::string& request) = 0;

 protected:
  ~ITransferRequestHandler() = default;
};

}  // namespace client
