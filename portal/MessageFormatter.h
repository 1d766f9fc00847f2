#pragma once
// MessageFormatter: builds and reads the messages that the user process exchanges with the web page
// over a messaging session: replies to the page's requests, the generic status content of a reply,
// the replies of the file and folder dialogs, the file sizes of a "getfilesize" request, the replies
// of the watched-folder requests, the file-metadata reply, a message as a JSON object or text, the
// events that refuse a transfer request, and the user commands that ask the desktop user interface
// to confirm a request's files or folder.
//
// Rules:
// - Every message it makes is whole (parts 1 of 1). Nothing is sent: the caller sends what it gets.
// - A reply (createResponseMsg) is of type "response" and carries the request's session, originator,
//   message id and context (or the given context) with the given content.
// - Status content (formatGenericContent): "success" only for the status "ok" or "success"
//   (case-sensitive), else "fail"; {"error":null,"status":"success"} or
//   {"error":{"code":"code","message":<message>},"status":"fail"}, compact, a line feed at the end.
//   The watched-folder replies are that success object with their own members added.
// - JSON texts are written compact (keys sorted, no blanks, a line feed at the end), except the
//   request object in a user command and the content of a "getfilesize" reply, which are indented.
//   Flags are the texts "true" and "false", sizes decimal texts.
// - A file entry is {"isDirectory", "name", "path", "size"}: the path unchanged, its last component,
//   and for a dialog's choice a folder's size "0"; a "getfilesize" reply gives a folder's whole size.
// - Reading never fails: text that is not JSON, and members that are missing or not texts, give
//   empty fields; a "getfilesize" request whose content is not a JSON object comes back unchanged.
// - The request events (the four warnings and the failure) are addressed by a user command of
//   toUserCommandMessage's form: session and originator are its payload's "session" and
//   "originator" (a missing key gives empty text).
// - The file tests (hasWritePermissions, getFileSize, isDirectory) are the only operations that
//   touch the file system; they are virtual so that a caller can answer them for it. A file test that
//   the system refuses is logged (logger "MessageFormatter") and answers false or 0.
//
// No state: instances are interchangeable and may be used on any thread at the same time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "messaging/SessionMessage.h"
#include "modules/base/UserCommandMessage.h"
#include "portal/FileSelectResult.h"

namespace fileops {
class FilePath;
}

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

  // A reply to `request` in the request's context, or in `context`.
  MessagingService::SessionMessage createResponseMsg(const MessagingService::SessionMessage& request,
                                                     const std::string& content) const;
  MessagingService::SessionMessage createResponseMsg(const MessagingService::SessionMessage& request,
                                                     const std::string& content, const std::string& context) const;

  std::string formatGenericContent(const std::string& status, const std::string& message) const;

  // "ok" for 1, "cancel" for 2, "fail" for any other dialog result.
  std::string resultCodeToString(std::int32_t dialogResult) const;

  // The file entries of `paths` in order (a folder's size "0"); null, not an empty array, for no path.
  virtual Json::Value formatFileList(const std::vector<std::string>& paths) const;
  // {"resultCode": resultCodeToString}; for a chosen folder (result 1) also "folderlist" (the file
  // entries) when `permission` is set, else "resultCode" "fail" and "error" {"code":
  // "invalidpermission", "message": "Invalid folder permission"}.
  virtual Json::Value formatDestFolder(const FileSelectResult& result, bool permission) const;

  // The file dialog's reply, context "fileselect": {"filelist": formatFileList, "resultCode"}.
  MessagingService::SessionMessage formatFileListRespMsg(const MessagingService::SessionMessage& request,
                                                         const FileSelectResult& result) const;
  // The folder dialog's reply, context "folderselect": formatDestFolder with the permission of writing
  // into the first chosen path (none chosen: no permission).
  MessagingService::SessionMessage formatDestFolderRespMsg(const MessagingService::SessionMessage& request,
                                                           const FileSelectResult& result) const;
  // The watched folder's dialog reply, context "autodeliveryfolder": formatDestFolder with the caller's
  // permission flag.
  MessagingService::SessionMessage formatAutoDeliveryFolderRespMsg(const MessagingService::SessionMessage& request,
                                                                   const FileSelectResult& result,
                                                                   bool permission) const;

  // The reply to "getfilesize": the request's content with each element of its "filelist" array
  // turned into a file entry whose size is the file's, or the whole folder's, and written indented.
  // An element that is a text is the path; an object with a text "path" gets the entry's members
  // beside its own; any other element is kept, and so is every other member of the content, byte for
  // byte (JsonValueHelper::styledTextKeepingBytes). An object without "filelist" gets "filelist": null.
  // Content that is not a JSON object gives the request back unchanged (its type too).
  MessagingService::SessionMessage formatFileListResponse(const MessagingService::SessionMessage& request) const;
  // The same, where a path that `mayRead` refuses is not looked at: its entry has "path" and "name"
  // only.
  MessagingService::SessionMessage formatFileListResponse(const MessagingService::SessionMessage& request,
                                                          const std::function<bool(const std::string&)>& mayRead) const;

  // The reply to "getautodeliveryinfo": the success content with "autodeliveryinfo" {"autoDeliveryIds":
  // the ids in order (an empty array for none), "configured", "machineid": the system volume's serial
  // and the configuration's unique-id suffix (IJsonConfig of the ServiceContainer; a missing one
  // throws the container's lookup error)}.
  MessagingService::SessionMessage formatAutoDeliveryInfo(const MessagingService::SessionMessage& request,
                                                          const std::string& configured,
                                                          const std::vector<Json::Value>& autoDeliveryIds) const;
  // The reply to "terminateautodelivery": the success content with "transferrunning".
  MessagingService::SessionMessage formatTerminateAutoDeliveryResp(const MessagingService::SessionMessage& request,
                                                                   const std::string& transferRunning) const;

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

  // A warning of the request checks with the given content: type "event", context "cte_plugin_warn",
  // the command's "originator" also as the message id.
  MessagingService::SessionMessage createErrorEvent(const UserCommandMessage& command, const std::string& content) const;
  // The four warnings, content {"errorCode", "propertyName", "shortMessage"}:
  //   file injection    "PropertyException-INJECTED_FILE_ENTRIES_FOUND"           (the engine's files)
  //   folder injection  "PropertyException-INJECTED_FOLDER_ENTRIES_FOUND"         (the destination folder)
  //   no destination    "PropertyException-NO_DESTINATION_DIRECTORY"              (the destination folder)
  //   relative          "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND"  (the destination folder)
  MessagingService::SessionMessage createFileInjectionEvent(const UserCommandMessage& command) const;
  MessagingService::SessionMessage createFolderInjectionEvent(const UserCommandMessage& command) const;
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

  // File tests. A probe folder can be made and removed inside the folder (UTF-8 path).
  virtual bool hasWritePermissions(const std::string& utf8Path) const;
  // 0 for a path that does not exist, the sum of every file below a folder, else the file's size.
  virtual std::uint64_t getFileSize(const fileops::FilePath& path) const;
  // The path exists and is a folder.
  virtual bool isDirectory(const fileops::FilePath& path) const;

 private:
  static Json::Value genericContent(const std::string& status, const std::string& message);
  // The entry of one path; `folderSize` gives a folder its whole size, else "0".
  Json::Value fileEntry(const std::string& path, bool folderSize) const;
  // The success content with `member` added, compact.
  static std::string successWith(const char* member, const Json::Value& value);
};
