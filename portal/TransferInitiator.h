#pragma once
// TransferInitiator: sends the two commands that make the transfer client run a transfer,
// "create_transfer" with the transfer document and "start_transfer" with the client's answer to it,
// over the process's remote command channel (ServiceContainer::resolve<IRemoteCmdChannel>). Each
// transfer generator owns one.
//
// - createTransfer adds the proxy that ProxyService::getProxy answers to the document's
//   "transferConfig" (host as UTF-8, port as signed decimal text, protocol), so the engine uses the
//   proxy the user process uses for the portal. Without a proxy the document goes as it came, a proxy
//   member it already holds included. The document is sent as compact JSON.
// - startTransfer sends the payload exactly as given.
// - The callback runs at most once, on the channel's thread, with the response or the channel's
//   synthesised "timeout" response. The initiator does not look at responses.
// - cancelPendingCommand drops the callback of the last command sent: a response that arrives later
//   reaches no callback, also one the channel was already about to deliver. Earlier commands are not
//   affected.
//
// Threads: "create_transfer" comes from the messaging delivery or event notifier thread,
// "start_transfer" from the channel's response thread, cancelPendingCommand from either; the last
// command and its cancel flag are guarded by a mutex, which is never held while the channel runs.
// A missing channel or proxy service throws std::out_of_range "invalid map<K, T> key".
// Logs as "TransferInitiator".

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/Command.h"

class TransferInitiator {
 public:
  using Callback = std::function<void(std::shared_ptr<CommandResponse>)>;

  TransferInitiator();

  void createTransfer(const std::string& document, Callback callback);
  void startTransfer(const std::string& payload, Callback callback);
  void cancelPendingCommand();

 private:
  void send(const char* commandName, const std::string& payload, Callback callback);

  std::mutex mutex_;  // guards lastCommandId_ and lastCancelled_
  std::string lastCommandId_;
  std::shared_ptr<std::atomic<bool>> lastCancelled_;
  LoggerPtr log_;
};
