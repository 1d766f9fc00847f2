#pragma once
// WSClientConnection: the transfer client's object for one accepted connection of its local
// websocket server. Sessions and the message dispatcher send through it; it turns a JSON value or a
// text into one text message on the connection, refuses every send once the connection has been
// marked closed, carries the link session begun on it (see IClientConnection) and gives the masked
// form of an outgoing message for the log.
//
// Sends: send(text) holds the send lock while it hands the text to the endpoint (which only queues
// it, see ITextMessageEndpoint), so the messages of one connection reach the library one at a time
// and in the order of their sends. After markClosed, a send logs "Connection is already closed" at
// debug level and answers false without touching the endpoint; markClosed waits for a send in
// progress, so once it returns no further message reaches the library. A refused message is logged
// at error level with its text masked.
//
// Logging: every message text that reaches a log line (the trace line of sendJson, the failure line
// of send) is masked first: maskForLog keeps the designed selection of a "config" message and passes
// every form through TransferConfigMask, so no secret of a transfer or configuration is logged.
//
// The endpoint is not owned: the server outlives its connections. Every operation may be called
// from any thread and none throws but std::bad_alloc.

#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/IClientConnection.h"
#include "modules/ITextMessageEndpoint.h"

namespace client {

class WSClientConnection : public IClientConnection {
 public:
  WSClientConnection(ITextMessageEndpoint& endpoint, ITextMessageEndpoint::Handle handle);
  ~WSClientConnection() override;
  WSClientConnection(const WSClientConnection&) = delete;
  WSClientConnection& operator=(const WSClientConnection&) = delete;

  bool send(const std::string& text) override;
  bool sendJson(const Json::Value& value) override;
  // Marks the connection closed for good (waits for a send in progress).
  virtual void markClosed();
  // The compact JSON text to log in place of `value`. A value with a "config" member is reduced to
  // the members of a configuration message that are worth a log line (the access keys and the API
  // key shown as "******"); every other value is kept whole. Both forms are then masked by
  // TransferConfigMask.
  virtual std::string maskForLog(const Json::Value& value) const;

  std::shared_ptr<ISession> session() const override;
  void setSession(std::shared_ptr<ISession> session) override;
  std::shared_ptr<ISession> takeSession() override;

  const ITextMessageEndpoint::Handle& handle() const { return handle_; }

 private:
  // The masked form of a text that is expected to be JSON.
  std::string maskedText(const std::string& text) const;

  std::shared_ptr<ISession> session_;
  mutable std::mutex sessionMutex_;  // guards session_ only
  std::mutex sendMutex_;             // serialises sends and closed_
  bool closed_ = false;
  LoggerPtr log_;
  ITextMessageEndpoint& endpoint_;
  ITextMessageEndpoint::Handle handle_;
};

}  // namespace client
