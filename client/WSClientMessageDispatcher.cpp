/*
 * Turns one text frame into an AgentCommand and calls the handler registered for its command name.
 * onMessage parses the frame, looks the name up in handlers_ and catches what the handler lets
 * through. The begin and end handlers put a session on the connection and take it off again, and
 * the two remote command handlers take the session name from there, so a peer must begin a session
 * before its remote commands are passed on. An interactive request needs no session on the
 * requester's connection, because its targets are looked up by name in the session registry.
 */
#include "client/WSClientMessageDispatcher.h"

#include <exception>

#include <json/reader.h>

#include "config/JsonValueHelper.h"
#include "http/TransferConfigMask.h"
#include "logging/LogText.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/ISession.h"
#include "modules/ISessionController.h"
#include "modules/JsonConverter.h"
#include "modules/SessionEvent.h"
#include "modules/base/ServiceContainer.h"

namespace client {

namespace {

constexpr const char* kInteractiveOk = "interactive_request_ok";
constexpr const char* kInteractiveFailed = "interactive_request_failed";

Json::Value sessionEventFrame(SessionEvent::State state, const std::string& id) {
  Json::Value frame;
  JsonConverter<SessionEvent>().format(SessionEvent(state, id), frame);
  return frame;
}

// Hands a remote command's request or response (`what`) from the peer's session to the command
// channel under the session's name. A peer without a session is refused: it must not reach handlers
// under a session name of its own choosing.
template <typename Message>
void relayToChannel(logger::logger& log, const std::shared_ptr<IClientConnection>& connection,
                    const AgentCommand& command, const char* what,
                    void (IRemoteCmdChannel::*deliver)(std::shared_ptr<Message>)) {
  if (log.is_enabled(logger::trace)) log.trace("handling ", logger::escaped(command.getCommand()));
  try {
    // This copy keeps the session alive until its name has been read, even if the connection gives
    // it up meanwhile.
    const std::shared_ptr<ISession> session = connection->session();
    if (!session) {
      log.warning("session not found for command ", what, " \"", logger::escaped(command.getCommand()), "\"; the ", what,
                  " is refused");
      return;
    }
    // The payload is expected as a string that holds the command text. jsoncpp's asString throws
    // for an object or an array, which ends in the warning below with nothing delivered.
    auto message = std::make_shared<Message>(command.getParam("payload").asString());
    // The name has to be set before the delivery, because the channel handles the message on
    // threads of its own.
    message->setSessionName(session->name());
    (ServiceContainer::resolve<IRemoteCmdChannel>()->*deliver)(message);
  } catch (const std::exception& e) {
    log.warning("Failed to handle command ", what, ": ", e.what());
  }
}

}  // namespace

WSClientMessageDispatcher::WSClientMessageDispatcher() : log_(logger::get_logger("WSClientMessageDispatcher")) {
  using namespace std::placeholders;
  // Each entry binds this object's address, so a copied table would still call the original
  // dispatcher; the class is therefore not copyable.
  handlers_[AgentCommandNames::BEGIN_SESSION] = std::bind(&WSClientMessageDispatcher::handleBeginSession, this, _1, _2);
  handlers_[AgentCommandNames::END_SESSION] = std::bind(&WSClientMessageDispatcher::handleEndSession, this, _1, _2);
  handlers_[AgentCommandNames::REMOTE_COMMAND] =
      std::bind(&WSClientMessageDispatcher::handleCommandRequest, this, _1, _2);
  handlers_[AgentCommandNames::REMOTE_RESPONSE] =
      std::bind(&WSClientMessageDispatcher::handleCommandResponse, this, _1, _2);
  handlers_[AgentCommandNames::INTERACTIVE_REQUEST] =
      std::bind(&WSClientMessageDispatcher::handleInteractiveRequest, this, _1, _2);
}

WSClientMessageDispatcher::~WSClientMessageDispatcher() = default;

bool WSClientMessageDispatcher::onMessage(const std::shared_ptr<IClientConnection>& connection,
                                          const std::string& message) {
  std::shared_ptr<AgentCommand> command;
  // Read here rather than by the converter's text reader, whose failure line would show the frame. A
  // frame that does not parse is logged by its length and the place of the error only: it may be cut
  // off anywhere, a secret included, or be megabytes long.
  Json::Value frame;
  std::string failure;
  // Failures come in two ways: text that is not JSON makes parseText return false with the reason
  // in failure, while JSON that does not fit an AgentCommand throws. Both leave command null, and
  // the check below ends the call.
  try {
    if (JsonValueHelper::parseText(message, frame, true, failure)) {
      command = JsonConverter<AgentCommand>().parse(frame);
    } else if (log_->is_enabled(logger::error)) {
      log_->error("failed to parse JSON object: ", failure);
    }
  } catch (const std::exception& e) {  // a member of the wrong kind ("cmd" an object, ...)
    if (log_->is_enabled(logger::error))
      log_->error("Cannot read the frame: ", e.what(), "; frame: ",
                  TransferConfigMask::mask(JsonValueHelper::compactText(frame)));
    command.reset();
  }
  // The handlers use the connection without a null check, so a null one must be stopped here.
  if (!command || !connection) {
    if (log_->is_enabled(logger::debug)) log_->debug("cannot handle message");
    return false;
  }

  // The name must match exactly, upper and lower case included: "Begin_Session" counts as unknown.
  const auto handler = handlers_.find(command->getCommand());
  if (handler == handlers_.end()) {
    log_->error("Unknown command: ", logger::escaped(command->getCommand()));
    return false;
  }
  // handleBeginSession and relayToChannel catch std::exception around their own work, so such a
  // failure there still ends in true. The same exception from handleEndSession or
  // handleInteractiveRequest arrives here and gives false.
  try {
    handler->second(connection, *command);
  } catch (const std::exception& e) {
    log_->error("Error in command handler: ", e.what(), "; cmd: ", loggedCommand(*command));
    return false;
  } catch (...) {
    log_->error("Unknown error in command handler; cmd: ", loggedCommand(*command));
    return false;
  }
  return true;
}

std::string WSClientMessageDispatcher::loggedCommand(const AgentCommand& command) const {
  Json::Value frame;
  // format takes a shared_ptr, while the callers have only a reference, hence the copy of the
  // command.
  JsonConverter<AgentCommand>().format(std::make_shared<AgentCommand>(command), frame);
  return TransferConfigMask::mask(JsonValueHelper::compactText(frame));
}

void WSClientMessageDispatcher::handleBeginSession(const std::shared_ptr<IClientConnection>& connection,
                                                   const AgentCommand& command) {
  if (log_->is_enabled(logger::trace)) log_->trace("handling ", AgentCommandNames::BEGIN_SESSION, " command");
  try {
    std::shared_ptr<ISession> session = connection->session();
    // A repeated begin keeps the first session and ignores the new name: a connection that began
    // as "A" and now asks for "B" gets the id of "A" again.
    if (!session) {
      const std::string name = command.getParam("session_name").asString();
      if (log_->is_enabled(logger::trace)) log_->trace("creating session for: ", logger::escaped(name));
      session = ServiceContainer::resolve<ISessionController>()->createSession(connection, name);
      // The session is stored before the answer goes out, so a remote command that the peer sends
      // on seeing "begun" finds it. If createSession throws, nothing is stored and no answer is
      // sent.
      connection->setSession(session);
    } else if (log_->is_enabled(logger::trace)) {
      log_->trace("session with id ", session->id().toString(), ", and name ", logger::escaped(session->name()),
                  " is already in progress");
    }
    connection->sendJson(sessionEventFrame(SessionEvent::BEGUN, session->id().toString()));
    log_->info("Started session with ", logger::escaped(session->name()), ", id: ", session->id().toString());
  } catch (const std::exception& e) {
    log_->error("Failed to handle begin session command: ", e.what());
  }
}

void WSClientMessageDispatcher::handleEndSession(const std::shared_ptr<IClientConnection>& connection,
                                                 const AgentCommand&) {
  if (log_->is_enabled(logger::trace)) log_->trace("handling ", AgentCommandNames::END_SESSION, " command");
  // Taking the session empties the connection at once, so a second end_session finds none and
  // returns without an answer.
  std::shared_ptr<ISession> session = connection->takeSession();
  if (!session) {
    if (log_->is_enabled(logger::trace)) log_->trace("no active session to end");
    return;
  }
  // The id and the name are copied because the log line below needs them after the session has
  // been released.
  const SessionId id = session->id();
  const std::string name = session->name();
  ServiceContainer::resolve<ISessionController>()->removeSession(id);
  session.reset();  // the last holder: its transfer-event subscriptions end here
  if (log_->is_enabled(logger::trace))
    log_->trace("session ended; id \"", id.toString(), "\", name \"", logger::escaped(name), "\"");
  // The answer follows the removal and the release, so a peer that reads "ended" knows that the
  // registry no longer lists its session.
  connection->sendJson(sessionEventFrame(SessionEvent::ENDED, ""));
}

void WSClientMessageDispatcher::handleCommandRequest(const std::shared_ptr<IClientConnection>& connection,
                                                     const AgentCommand& command) {
  // The template argument is the type built from the payload and must be the one that
  // onRecvRequest accepts.
  relayToChannel<CommandRequest>(*log_, connection, command, "request", &IRemoteCmdChannel::onRecvRequest);
}

void WSClientMessageDispatcher::handleCommandResponse(const std::shared_ptr<IClientConnection>& connection,
                                                      const AgentCommand& command) {
  relayToChannel<CommandResponse>(*log_, connection, command, "response", &IRemoteCmdChannel::onRecvResponse);
}

void WSClientMessageDispatcher::handleInteractiveRequest(const std::shared_ptr<IClientConnection>& connection,
                                                         const AgentCommand& command) {
  if (log_->is_enabled(logger::trace)) log_->trace("Received ", logger::escaped(command.getCommand()));
  // The vector shares ownership of the sessions, so none of them is destroyed while the loop below
  // sends to it.
  const std::vector<std::shared_ptr<ISession>> sessions =
      ServiceContainer::resolve<ISessionController>()->findSessionsByName(kUserSessionName);
  // This text stands when sessions exist but each of them refuses the message; with no session at
  // all the next line replaces it.
  std::string failureText = "Failed to send message to TessarinUser";
  if (sessions.empty()) failureText = "No session established between TessarinClient and TessarinUser";

  Json::Value relayed(Json::objectValue);
  relayed["type"] = AgentCommandNames::INTERACTIVE_REQUEST;
  // The parameters pass through unchanged under a new key: "params" {"a":1} goes out as "payload"
  // {"a":1}.
  relayed["payload"] = command.getParams();
  const std::string relayedText = JsonValueHelper::styledText(relayed);
  // Every user session gets it; one that took it is enough, so the launcher does not send it again
  // and start the same transfer twice.
  bool delivered = false;
  for (const std::shared_ptr<ISession>& session : sessions) {
    // The send comes before the || on a line of its own, because delivered || session->send(...)
    // would skip the remaining sessions after the first success. Results of false, true, false
    // leave delivered true.
    const bool sent = session->send(relayedText);
    delivered = delivered || sent;
  }

  Json::Value answer(Json::objectValue);
  if (delivered) {
    if (log_->is_enabled(logger::debug)) log_->debug("Sending ", kInteractiveOk, " acknowledgement");
    answer["type"] = kInteractiveOk;
  } else {
    if (log_->is_enabled(logger::debug))
      log_->debug("Sending ", kInteractiveFailed, " acknowledgement: ", failureText);
    answer["type"] = kInteractiveFailed;
    answer["payload"] = failureText;
  }
  // The requester gets one answer however many sessions were tried, and only a failure carries a
  // "payload".
  connection->send(JsonValueHelper::styledText(answer));
}

}  // namespace client
