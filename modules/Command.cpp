#include "modules/Command.h"

#include <memory>
#include <stdexcept>

#include <json/reader.h>

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "modules/base/RandomUuid.h"

namespace {

// A member as text: absent or null -> "", string -> itself, boolean -> "true"/"false"; any other kind
// throws.
std::string memberText(const Json::Value& document, const char* key) {
  const Json::Value* member = document.isObject() ? document.find(key, key + std::char_traits<char>::length(key)) : nullptr;
  if (member == nullptr || member->isNull()) return std::string();
  if (member->isString()) return member->asString();
  if (member->isBool()) return member->asBool() ? "true" : "false";
  throw std::runtime_error(std::string("member \"") + key + "\" is not convertible to string");
}

// Reads text as JSON, comments allowed but not kept (toJson must not write them back); `failure`
// describes a text that does not parse by its length and the place of the error.
bool readJson(const std::string& text, Json::Value& root, std::string& failure) {
  return JsonValueHelper::parseText(text, root, false, failure);
}

// A document that parsed, as a log line shows it: one line, its secrets masked.
std::string loggedDocument(const Json::Value& document) {
  return TransferConfigMask::mask(JsonValueHelper::compactText(document));
}

}  // namespace

Command::Command() : log_(logger::get_logger("Command")) {}

void Command::parse(const std::string& text) {
  Json::Value root;
  std::string failure;
  if (!readJson(text, root, failure)) {
    // The text is anything a peer sent: it is described, never shown.
    if (log_->is_enabled(logger::error)) log_->error("Failed to parse command (", failure, ")");
    document_ = Json::Value();
    return;
  }
  if (!(root.isObject() || root.isNull())) {
    if (log_->is_enabled(logger::error)) log_->error("Failed to parse command \"", loggedDocument(root), "\"");
    document_ = Json::Value();
    return;
  }
  document_ = root;
  try {
    std::string id = memberText(document_, "cmdid");
    std::string name = memberText(document_, "cmdname");
    std::string payload = memberText(document_, "payload");
    std::string session = memberText(document_, "sessname");
    commandId_ = std::move(id);
    commandName_ = std::move(name);
    payload_ = std::move(payload);
    sessionName_ = std::move(session);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error))
      log_->error("Exception thrown while parsing command \"", loggedDocument(document_), "\". Error: ", e.what());
    document_ = Json::Value();
    commandId_.clear();
    commandName_.clear();
    payload_.clear();
    sessionName_.clear();
  }
}

void Command::toJsonFields(Json::Value& document) const {
  if (document.isNull()) document = Json::Value(Json::objectValue);
  document["cmdid"] = commandId_;
  document["cmdname"] = commandName_;
  document["payload"] = payload_;
  document["sessname"] = sessionName_;
}

std::string Command::toJson() const {
  Json::Value document = document_;
  toJsonFields(document);
  return JsonValueHelper::styledText(document);
}

CommandRequest::CommandRequest() { setCommandId(modules::randomUuid()); }

CommandRequest::CommandRequest(const std::string& text) { parse(text); }

CommandResponse::CommandResponse() = default;

CommandResponse::CommandResponse(const std::string& text) { parse(text); }

CommandResponse::CommandResponse(const std::shared_ptr<CommandRequest>& request) {
  if (!request) return;
  setCommandId(request->getCommandId());
  setCommandName(request->getCommandName());
  setSessionName(request->getSessionName());
}

void CommandResponse::parse(const std::string& text) {
  Command::parse(text);
  status_ = CommandStatus::ERROR;
  if (getDocument().isNull()) return;
  try {
    static const char kStatus[] = "status";
    const Json::Value* member = getDocument().find(kStatus, kStatus + sizeof kStatus - 1);
    status_ = member == nullptr ? std::string(CommandStatus::OK) : memberText(getDocument(), "status");
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error))
      log_->error("Exception thrown while setting command status \"", loggedDocument(getDocument()), "\". Error: ",
                  e.what());
    status_ = CommandStatus::ERROR;
  }
}

void CommandResponse::toJsonFields(Json::Value& document) const {
  Command::toJsonFields(document);
  document["status"] = status_;
}
