#pragma once
// ApiCommandFormatter: turns the web page's "cancel a transfer" and "change its bandwidth" requests
// into commands of the local link for the transfer client. The page names its transfer only by its
// originator and messaging session; the formatter finds the transfer id through
// ServiceContainer::resolve<ITransferEventDelegator>()->findApiTransfer, adds it to the request's
// JSON form as "transferId" and sends the result, in the JSON library's styled form, as the payload
// of a new command through ServiceContainer::resolve<IRemoteCmdChannel>. The command name is the
// caller's ("cancel_transfer", "set_bandwidth").
//
// - cancelTransfer: the payload is the message as MessageFormatter::messageToJson writes it
//   ("originator", "messageid", "type", "context", "session", "content") plus "transferId".
// - setBandwidth: the payload is the given JSON object with "transferId" set; every other member
//   passes unchanged. A text that is not a JSON object (MessageParser's error line) looks up an empty
//   originator and session, and its payload is then an object of "transferId" alone.
// - No transfer for the page: nothing is sent, no line logged, and the callback is dropped uncalled.
// - The callback is the channel's: it runs at most once, on the channel's thread, with the client's
//   response or a synthesised "timeout".
//
// No state: any thread, at the same time. A missing delegator or channel throws std::out_of_range
// "invalid map<K, T> key" to the caller.

#include <string>

#include "messaging/SessionMessage.h"
#include "modules/IRemoteCmdChannel.h"

class ApiCommandFormatter {
 public:
  using ResponseCallback = IRemoteCmdChannel::ResponseCallback;

  virtual ~ApiCommandFormatter() = default;

  // Sends the command for the transfer of the message's originator and session.
  virtual void cancelTransfer(const MessagingService::SessionMessage& message, ResponseCallback callback,
                              const std::string& commandName);
  // Sends one new CommandRequest with the payload and name.
  virtual void sendCommand(const std::string& payload, const std::string& commandName, ResponseCallback callback);
  // The same as cancelTransfer, starting from the JSON text of an object with "originator" and
  // "session".
  void setBandwidth(const std::string& jsonText, ResponseCallback callback, const std::string& commandName);
};
