#pragma once
// What the request handler and the system commands need of the transfer manager (registered in the
// ServiceContainer as ITransferManager). See TransferManager.h for the behaviour.

#include <memory>
#include <string>

#include "modules/TransferId.h"

namespace client {

class RunTransferTask;

class ITransferManager {
 public:
  virtual ~ITransferManager() = default;
  // Starts a created transfer; throws "Transfer Manager is not enabled", "transfer not found" or the
  // SDK's failure.
  virtual void runTransfer(const std::string& transferId) = 0;
  // True while a started transfer is not finalised.
  virtual bool hasTransfers() = 0;
  virtual std::shared_ptr<TransferId> startUpload(const RunTransferTask& task) = 0;
  virtual std::shared_ptr<TransferId> startDownload(const RunTransferTask& task) = 0;
  // True when a created, not started transfer of that id was dropped.
  virtual bool removeTransfer(const std::string& transferId) = 0;
  // Cancels every running transfer; with none, announces "All transfers completed" at once.
  virtual void cancelAll() = 0;
};

}  // namespace client
