#pragma once
// BaseTransferGenerator: takes one transfer request through the commands that make the transfer
// client run it: "create_transfer" with the request's document; once the client answered "ok" with
// the new transfer id, registration of the transfer's event handler under that id; then
// "start_transfer" with the create response's payload byte for byte (the document with the client's
// "transferId"). The browser transfers' ApiTransferGenerator and the watched-folder delivery's
// generator derive from it and say which handler a transfer gets.
//
// Guarantees:
// - The caller's callback runs exactly once per request (unless cancelPendingCommand dropped the
//   pending response): with the create response when creation failed, otherwise with the start
//   response.
// - The handler is registered before "start_transfer" is sent, so no early event of the transfer
//   misses it.
// - A create response other than "ok" (the channel's "timeout" included), and an "ok" one without a
//   "transferId", is a failed creation: no handler, nothing started, the error line
//   "Create transfer failed: <payload>", and the callback; the "ok" without id reaches it as a copy
//   with the status "error", so the caller does not take it for a transfer.
// - A start response other than "ok": the error line "Start transfer failed: <payload>", the
//   handler registered for the transfer removed (by the id of the create response, which a
//   synthesised "timeout" does not carry), and the callback with the start response.
// - Logged payloads pass through TransferConfigMask: no password, key, token or encryption setting
//   of the document reaches a log line.
//
// Threads: the response handlers run on the channel's thread. A generator keeps no per-request state
// (request and callback travel in the bindings), so several requests may be on their way at once; its
// initiator guards the last command. The handler table is ServiceContainer::resolve<
// ITransferEventDelegator>, which locks itself. A generator must outlive its pending responses (or
// cancel them first). Logs as "BaseTransferGenerator".

#include <functional>
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "modules/Command.h"
#include "portal/TransferEventHandler.h"
#include "portal/TransferInitiator.h"
#include "portal/TransferRequest.h"

class BaseTransferGenerator {
 public:
  using Callback = TransferInitiator::Callback;

  BaseTransferGenerator();
  virtual ~BaseTransferGenerator() = default;

  // The entry point: generateTransfer.
  void transfer(std::shared_ptr<TransferRequest> request, Callback callback);

  // The pending response of the last command sent reaches no callback.
  virtual void cancelPendingCommand();
  // createTransfer with onCreateTransferResponse bound to the request and the callback.
  virtual void generateTransfer(std::shared_ptr<TransferRequest> request, Callback callback);
  // Sends the request's document as compact JSON with "create_transfer".
  virtual void createTransfer(std::shared_ptr<TransferRequest> request, Callback callback);
  virtual void onCreateTransferResponse(std::shared_ptr<TransferRequest> request, Callback callback,
                                        std::shared_ptr<CommandResponse> response);
  virtual void registerEventHandler(const std::string& transferId, std::shared_ptr<TransferRequest> request) = 0;
  virtual std::shared_ptr<TransferEventHandler> makeEventHandler(std::shared_ptr<TransferRequest> request) = 0;

  // The root member "transferId" of a payload read as a transfer document; empty when absent.
  static std::string getTransferId(const std::string& payload);

 protected:
  void onStartTransferResponse(const std::string& transferId, Callback callback,
                               std::shared_ptr<CommandResponse> response);

  TransferInitiator initiator_;
  LoggerPtr log_;
};
