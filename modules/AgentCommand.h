#pragma once
// AgentCommand: what a connected peer sends to the transfer client in one "cmd" frame,
// {"type": "cmd", "cmd": command, "params": params, "_sid": session id}. The command is one of
// "begin_session", "end_session", "rmtcmd", "rmtresp" and "interactive_request"; params are null until
// the first parameter is set, then an object; the sender puts its current session id in before the
// frame is written. A plain copyable value, held by std::shared_ptr once queued for sending.

#include <string>

#include <json/value.h>

namespace AgentCommandNames {
constexpr const char* BEGIN_SESSION = "begin_session";
constexpr const char* END_SESSION = "end_session";
constexpr const char* REMOTE_COMMAND = "rmtcmd";
constexpr const char* REMOTE_RESPONSE = "rmtresp";
constexpr const char* INTERACTIVE_REQUEST = "interactive_request";
}  // namespace AgentCommandNames

class AgentCommand {
 public:
  explicit AgentCommand(std::string command) : command_(std::move(command)) {}
  AgentCommand(std::string command, Json::Value params) : command_(std::move(command)), params_(std::move(params)) {}
  virtual ~AgentCommand() = default;

  const std::string& getCommand() const { return command_; }
  const Json::Value& getParams() const { return params_; }
  const std::string& getSessionId() const { return sessionId_; }
  void setSessionId(const std::string& id) { sessionId_ = id; }

  // The member `key` of params; null when params is null, not an object or has no such member.
  Json::Value getParam(const std::string& key) const;
  // Sets the member `key` of params (null or non-object params become an object first).
  void setParam(const std::string& key, const Json::Value& value);

 private:
  std::string command_;
  Json::Value params_;
  std::string sessionId_;
};
