#pragma once
// The command envelope of the local link: one request or response as the text of a small JSON object
// with the string members "cmdid", "cmdname", "payload", "sessname" and, in a response, "status". The
// remote command channels send and receive envelopes; the payload's form belongs to each command's
// sender and handler.
//
// Reading never throws: a text that is not JSON logs "Failed to parse command (<n> bytes, not JSON at
// byte <k>)" (a peer's text that does not parse is never shown: it may be cut off inside a secret), one
// whose root is neither an object nor null "Failed to parse command \"<document>\"", and both leave
// the fields as they were; a member that cannot be read as text (a number, an array, an object) logs
// "Exception thrown while parsing command \"<document>\". Error: <why>" and empties all four fields.
// Booleans read as "true"/"false", absent and null members as empty text. A logged document is the
// parsed one on one line, masked (TransferConfigMask). Members other than the envelope's stay in the
// document and are written again by toJson.
//
// toJson writes the document with the envelope's fields set, in the styled form: "{", one member per
// line indented by three blanks as `"key" : value` in ascending key order, "}", a line feed. It works
// on a copy, so an envelope that no one changes may be written from several threads at once; the
// setters are not synchronised.
//
// Envelopes are held by std::shared_ptr.

#include <memory>
#include <string>

#include <json/value.h>

#include "logging/Logger.h"

namespace CommandNames {
constexpr const char* CREATE_TRANSFER = "create_transfer";
constexpr const char* START_TRANSFER = "start_transfer";
constexpr const char* CANCEL_TRANSFER = "cancel_transfer";
constexpr const char* SET_BANDWIDTH = "set_bandwidth";
constexpr const char* NETWORK_CHANGED = "network_changed";
constexpr const char* SHUTDOWN = "shutdown";
constexpr const char* MAINTENANCE_SHUTDOWN = "maintenance_shutdown";
}  // namespace CommandNames

namespace CommandStatus {
constexpr const char* OK = "ok";
constexpr const char* ERROR = "error";
constexpr const char* TIMEOUT = "timeout";
}  // namespace CommandStatus

// The session names of the peers of the transfer client.
namespace SessionNames {
constexpr const char* USER = "TessarinUser";
constexpr const char* WATCHDOG = "TessarinWatchdog";
}  // namespace SessionNames

class Command {
 public:
  Command(const Command&) = default;
  Command& operator=(const Command&) = default;
  virtual ~Command() = default;

  // "rmtcmd" for a request, "rmtresp" for a response: the frame under which the envelope travels.
  virtual std::string messageType() const = 0;

  const std::string& getCommandId() const { return commandId_; }
  const std::string& getPayload() const { return payload_; }
  const std::string& getCommandName() const { return commandName_; }
  const std::string& getSessionName() const { return sessionName_; }
  void setCommandId(const std::string& id) { commandId_ = id; }
  void setPayload(const std::string& payload) { payload_ = payload; }
  void setCommandName(const std::string& name) { commandName_ = name; }
  void setSessionName(const std::string& name) { sessionName_ = name; }

  // The document as read (null when nothing was read), without the fields set since.
  const Json::Value& getDocument() const { return document_; }

  // The envelope's text in the styled form.
  std::string toJson() const;

 protected:
  Command();
  // Reads the envelope from text (see the contract above).
  virtual void parse(const std::string& text);
  // Writes the fields into `document` (a null document becomes an object first).
  virtual void toJsonFields(Json::Value& document) const;

  LoggerPtr log_;

 private:
  std::string commandId_;
  std::string payload_;
  std::string commandName_;
  std::string sessionName_;
  Json::Value document_;
};

class CommandRequest : public Command {
 public:
  // A new request: a fresh random UUID as its id, everything else empty.
  CommandRequest();
  // A request read from text.
  explicit CommandRequest(const std::string& text);

  std::string messageType() const override { return "rmtcmd"; }
};

class CommandResponse : public Command {
 public:
  // All fields empty, status "error".
  CommandResponse();
  // A response read from text: status "ok" when its object has no "status" member, "error" when the
  // text is not an envelope or its "status" cannot be read as text.
  explicit CommandResponse(const std::string& text);
  // The answer to `request`: its id, command name and session name; empty payload; status "error".
  explicit CommandResponse(const std::shared_ptr<CommandRequest>& request);

  std::string messageType() const override { return "rmtresp"; }

  const std::string& getStatus() const { return status_; }
  void setStatus(const std::string& status) { status_ = status; }

 protected:
  void parse(const std::string& text) override;
  void toJsonFields(Json::Value& document) const override;

 private:
  std::string status_ = CommandStatus::ERROR;
};
