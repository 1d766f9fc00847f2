#pragma once
// MessageFormatter: builds and reads the messages that the user process exchanges with the web page
// over a messaging session: replies to the page's requests, the generic status content of a reply,
// the file-metadata reply, a message as a JSON object or text, and the user commands that ask the
// desktop user interface to confirm a request's files or folder. The user-interface bridge adds its
// dialog replies, events and file tests to this same class.
//
// Rules:
// - Every message it makes is whole (parts 1 of 1). Nothing is sent: the caller sends what it gets.
// - A reply (createResponseMsg) is of type "response" and carries the request's session, originator,
//   message id and context (or the given context) with the given content.
// - Status content (formatGenericContent): "success" only for the status "ok" or "success"
//   (case-sensitive), else "fail"; {"error":null,"status":"success"} or
//   {"error":{"code":"code","message":<message>},"status":"fail"}, compact, a line feed at the end.
// - JSON texts are written compact (keys sorted, no blanks, a line feed at the end), except the
//   request object in a user command, which is indented.
// - Reading never fails: text that is not JSON, and members that are missing or not texts, give
//   empty fields.
// - The request events (the four warnings and the failure) are addressed by a user command of
//   toUserCommandMessage's form: session and originator are its payload's "session" and
//   "originator" (a missing key gives empty text).
//
// No state: instances are interchangeable and may be used on any thread at the same time.

#include <string>
#include <vector>

#include <json/value.h>

#include "messaging/SessionMessage.h"
#include "modules/base/UserCommandMessage.h"

class MessageFormatter {
 public:
  virtual ~MessageFormatter() = default;

  // {"originator", "messageid", "type", "context", "session", "content"}, each the field's text (the
  // content is not parsed); the part numbers are not written.
  Json::Value messageToJson(const MessagingService::SessionMessage& message) const;
  // messageToJson as compact text.
  std::string messageToString(const MessagingService::SessionMessage& message) const;
  // A message from the six members of messageToJson's form.
  MessagingService::SessionMessage parseSessionMessage(const std::string& json) const;

  MessagingService::SessionMessage createResponseMsg(const MessagingService::SessionMessage& request,
                                                     const std::string& content) const;
  MessagingService::SessionMessage createResponseMsgWithContext(const MessagingService::SessionMessage& request,
                                                                const std::string& content,
                                                                const std::string& context) const;

  std::string formatGenericContent(const std::string& status, const std::string& message) const;

  // The reply of context "filemetadataresult": the status content of formatGenericContent(status,
  // error) with "response" = the response text, compact.
  MessagingService::SessionMessage createFileMetadataResponse(const MessagingService::SessionMessage& request,
                                                              const std::string& status, const std::string& error,
                                                              const std::string& response) const;

  // A user command of `type` with the payload "originator" and "session" (the request object's
  // members of those names as text), "filelist" (the paths as StringVectorSerializer text) and
  // "transferconfig" (the whole request object, indented). The payload text stays empty.
  UserCommandMessage toUserCommandMessage(const Json::Value& request, const std::vector<std::string>& paths,
                                          UserCommandType type) const;
  // The same without "filelist".
  UserCommandMessage toUserCommandMessageFolder(const Json::Value& request, UserCommandType type = UNDEFINED) const;

  // The warnings of the request checks: type "event", context "cte_plugin_warn", the originator also as
  // the message id, content {"errorCode", "shortMessage", "propertyName"}:
  //   files   "PropertyException-INJECTED_FILE_ENTRIES_FOUND"           (the engine's files)
  //   folder  "PropertyException-INJECTED_FOLDER_ENTRIES_FOUND"         (the destination folder)
  //   none    "PropertyException-NO_DESTINATION_DIRECTORY"              (the destination folder)
  //   relative "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND" (the destination folder)
  MessagingService::SessionMessage createInjectedFilesEvent(const UserCommandMessage& command) const;
  MessagingService::SessionMessage createInjectedFolderEvent(const UserCommandMessage& command) const;
  MessagingService::SessionMessage createNoDestinationEvent(const UserCommandMessage& command) const;
  MessagingService::SessionMessage createRelativeDestinationEvent(const UserCommandMessage& command) const;
  // A warning of that form with the given three texts.
  MessagingService::SessionMessage createWarningEvent(const UserCommandMessage& command, const std::string& errorCode,
                                                      const std::string& shortMessage,
                                                      const std::string& propertyName) const;
  // The transfer-failure event that ends a refused request: the "cte_plugin_postTransfer" event
  // (EventEventMarshaller) of a record for the transfer id "originator" with event code 6, code text
  // "FAILURE" and transfer size "0"; a new message id.
  MessagingService::SessionMessage createFailureEvent(const UserCommandMessage& command) const;

  // The "session-active" event of the session for the encryption it will use (SessionActiveMessage).
  MessagingService::SessionMessage createSessionActiveMsg(const std::string& sessionId,
                                                          const std::string& encryption) const;

 private:
  static Json::Value genericContent(const std::string& status, const std::string& message);
};
