/*
 * Builds the texts and addresses of messages between the user process and the page, and reads such
 * messages back from JSON. Replies go through the three-argument createResponseMsg, which copies
 * the address from the request; warnings and the failure event take theirs from the payload that
 * toUserCommandMessageFolder stored in the command. Content is assembled as a Json::Value and
 * turned into text last, so helpers can still add members to shared pieces such as genericContent.
 * File entries for the dialogs and for size requests all come from fileEntry, which calls the
 * virtual file tests, so an override of those tests changes these replies too.
 */
#include "portal/MessageFormatter.h"

#include <exception>

#include "common/FilePath.h"
#include "common/FileStatWin.h"
#include "common/WindowsConfigChecker.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "logging/Logger.h"
#include "messaging/MessageKeys.h"
#include "messaging/SessionActiveMessage.h"
#include "modules/AppTransferEvent.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/EventEventMarshaller.h"
#include "portal/StringVectorSerializer.h"

using MessagingService::SessionMessage;

namespace {

// The member's text when it is a string, else empty text.
std::string textOf(const Json::Value& object, const char* key) {
  // The isString test matters because asString would turn a number or flag into text and throw for
  // an array or object. A member holding 5 therefore reads as empty text, not as "5".
  const Json::Value* member = JsonValueHelper::findMember(object, key);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

// A whole message with the request's session, originator and message id.
SessionMessage addressedLike(const SessionMessage& request) {
  // Type, context and content keep their defaults here, so the caller has to fill them in before
  // the message is complete.
  SessionMessage message;
  message.session = request.session;
  message.originator = request.originator;
  message.messageid = request.messageid;
  return message;
}

// These two texts equal MessageParser::FILES_KEY and DESTINATION_DIR_KEY, so a warning names the
// very property the parser reads. Change them together.
const char kFilesProperty[] = "com.tessarin.interactivetransfer.engine.files";
const char kDestinationProperty[] = "com.tessarin.interactivetransfer.engine.destination_dir";

// The content of a request warning.
std::string warningContent(const std::string& errorCode, const std::string& shortMessage,
                           const std::string& propertyName) {
  // All three parameters are strings, so swapped arguments would compile and only show up in the
  // written JSON. The order is code, message, property name.
  Json::Value content(Json::objectValue);
  content[MessageKeys::EVENT_ERROR_CODE_KEY] = errorCode;
  content[MessageKeys::EVENT_ERROR_MESSAGE_KEY] = shortMessage;
  content[MessageKeys::EVENT_ERROR_PRONAME_KEY] = propertyName;
  return JsonValueHelper::compactText(content);
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

// The logger is fetched on the first call, not during static initialisation, and the language
// makes that first call safe when several threads arrive at once.
const std::shared_ptr<logger::logger>& formatterLog() {
  static const std::shared_ptr<logger::logger> log = logger::get_logger("MessageFormatter");
  return log;
}

// The post-transfer event code and the code text of a refused request.
constexpr std::uint32_t kPostTransfer = 6;
const char kFailure[] = "FAILURE";

}  // namespace

Json::Value MessageFormatter::messageToJson(const SessionMessage& message) const {
  Json::Value json(Json::objectValue);
  json[MessageKeys::ORIGINATOR_KEY] = message.originator;
  json[MessageKeys::MESSAGE_ID_KEY] = message.messageid;
  json[MessageKeys::TYPE_KEY] = message.type;
  json[MessageKeys::CONTEXT_KEY] = message.context;
  json[MessageKeys::SESSION_KEY] = message.session;
  // The content goes in as one string, so JSON inside it is escaped: the content {"a":1} is
  // written as "{\"a\":1}", and parseSessionMessage gets the same text back.
  json[MessageKeys::CONTENT_KEY] = message.content;
  return json;
}

std::string MessageFormatter::messageToString(const SessionMessage& message) const {
  return JsonValueHelper::compactText(messageToJson(message));
}

SessionMessage MessageFormatter::parseSessionMessage(const std::string& json) const {
  SessionMessage message;
  Json::Value root;
  // No error is reported: text that cannot be parsed yields the same empty message as an object
  // without the six members, so a caller must look at the fields to notice. Part numbers are not
  // read in either case.
  if (!JsonValueHelper::parseText(json, root, false)) return message;
  message.originator = textOf(root, MessageKeys::ORIGINATOR_KEY);
  message.messageid = textOf(root, MessageKeys::MESSAGE_ID_KEY);
  message.type = textOf(root, MessageKeys::TYPE_KEY);
  message.context = textOf(root, MessageKeys::CONTEXT_KEY);
  message.session = textOf(root, MessageKeys::SESSION_KEY);
  message.content = textOf(root, MessageKeys::CONTENT_KEY);
  return message;
}

SessionMessage MessageFormatter::createResponseMsg(const SessionMessage& request, const std::string& content) const {
  return createResponseMsg(request, content, request.context);
}

SessionMessage MessageFormatter::createResponseMsg(const SessionMessage& request, const std::string& content,
                                                   const std::string& context) const {
  // The request's own type is deliberately not carried over by addressedLike; type, context and
  // content are all set here, which makes this the one place that decides the form of a reply.
  SessionMessage response = addressedLike(request);
  response.type = MessageKeys::TYPE_RESPONSE;
  response.context = context;
  response.content = content;
  return response;
}

Json::Value MessageFormatter::genericContent(const std::string& status, const std::string& message) {
  // Two spellings count as success, so a dialog's result code can be passed in directly as the
  // status. Any other text, "cancel" included, becomes a failure.
  const bool success = status == MessageKeys::RESULT_CODE_OK || status == MessageKeys::STATUS_SUCCESS;
  Json::Value content(Json::objectValue);
  content[MessageKeys::STATUS_KEY] = success ? MessageKeys::STATUS_SUCCESS : MessageKeys::STATUS_FAIL;
  if (success) {
    // The error member is written as an explicit null, so the key is present on success too. The
    // message argument is dropped in this branch.
    content[MessageKeys::ERROR_KEY] = Json::Value();
  } else {
    // Indexing creates the member as null, and the first assignment through the reference turns it
    // into an object.
    Json::Value& error = content[MessageKeys::ERROR_KEY];
    error[MessageKeys::ERROR_CODE_KEY] = MessageKeys::ERROR_CODE_VALUE;
    error[MessageKeys::ERROR_MESSAGE_KEY] = message;
  }
  return content;
}

std::string MessageFormatter::formatGenericContent(const std::string& status, const std::string& message) const {
  return JsonValueHelper::compactText(genericContent(status, message));
}

SessionMessage MessageFormatter::createFileMetadataResponse(const SessionMessage& request, const std::string& status,
                                                            const std::string& error,
                                                            const std::string& response) const {
  Json::Value content = genericContent(status, error);
  // The response text is added whatever the status, so a failed reply carries both the error
  // object and this member. It is stored as a string and not parsed.
  content[MessageKeys::METADATA_RESPONSE_KEY] = response;
  return createResponseMsg(request, JsonValueHelper::compactText(content), MessageKeys::CONTEXT_FILEMETADATA_RESULT);
}

UserCommandMessage MessageFormatter::toUserCommandMessage(const Json::Value& request,
                                                          const std::vector<std::string>& paths,
                                                          UserCommandType type) const {
  UserCommandMessage command = toUserCommandMessageFolder(request, type);
  command.setValue(UserCommandKeys::FILE_LIST_KEY, StringVectorSerializer::getJsonString(paths));
  return command;
}

UserCommandMessage MessageFormatter::toUserCommandMessageFolder(const Json::Value& request, UserCommandType type) const {
  UserCommandMessage command(type);
  // This entry and the session entry below are what createErrorEvent and createFailureEvent read
  // back to address their events. Without them a refused request would be answered with an event
  // that has no address.
  command.setValue(UserCommandKeys::ORIGINATOR_KEY, textOf(request, MessageKeys::ORIGINATOR_KEY));
  command.setValue(UserCommandKeys::TRANSFER_CONFIG_KEY, JsonValueHelper::styledText(request));
  command.setValue(UserCommandKeys::SESSION_KEY, textOf(request, MessageKeys::SESSION_KEY));
  return command;
}

SessionMessage MessageFormatter::createErrorEvent(const UserCommandMessage& command, const std::string& content) const {
  SessionMessage event;
  event.type = MessageKeys::TYPE_EVENT;
  event.context = MessageKeys::CONTEXT_ERROR;
  event.session = command.getValue(UserCommandKeys::SESSION_KEY);
  event.originator = command.getValue(UserCommandKeys::ORIGINATOR_KEY);
  // The command's payload has no separate entry for a message id, so the originator serves as
  // both.
  event.messageid = event.originator;
  event.content = content;
  return event;
}

SessionMessage MessageFormatter::createFileInjectionEvent(const UserCommandMessage& command) const {
  // This warning points at the files property, while the folder, missing-destination and
  // relative-path warnings below point at the destination property.
  return createErrorEvent(command, warningContent(MessageKeys::FILE_INJECT_ERROR_CODE_VALUE,
                                                  MessageKeys::FILE_INJECT_ERROR_MESSAGE_VALUE, kFilesProperty));
}

SessionMessage MessageFormatter::createFolderInjectionEvent(const UserCommandMessage& command) const {
  return createErrorEvent(command, warningContent(MessageKeys::FOLDER_INJECT_ERROR_CODE_VALUE,
                                                  MessageKeys::FOLDER_INJECT_ERROR_MESSAGE_VALUE, kDestinationProperty));
}

SessionMessage MessageFormatter::createNoDestinationEvent(const UserCommandMessage& command) const {
  return createErrorEvent(command, warningContent(MessageKeys::NO_DEST_DIRS_ERROR_CODE_VALUE,
                                                  MessageKeys::NO_DEST_DIRS_ERROR_MESSAGE_VALUE, kDestinationProperty));
}

SessionMessage MessageFormatter::createRelativeDestinationEvent(const UserCommandMessage& command) const {
  return createErrorEvent(command, warningContent(MessageKeys::RELATIVE_PATH_ERROR_CODE_VALUE,
                                                  MessageKeys::RELATIVE_PATH_ERROR_MESSAGE_VALUE, kDestinationProperty));
}

SessionMessage MessageFormatter::createWarningEvent(const UserCommandMessage& command, const std::string& errorCode,
                                                    const std::string& shortMessage,
                                                    const std::string& propertyName) const {
  return createErrorEvent(command, warningContent(errorCode, shortMessage, propertyName));
}

SessionMessage MessageFormatter::createFailureEvent(const UserCommandMessage& command) const {
  const std::string originator = command.getValue(UserCommandKeys::ORIGINATOR_KEY);
  auto record = std::make_shared<AppTransferEvent>(TransferId(originator), AppTransferEvent::EVENT);
  record->setCode(kPostTransfer);
  record->setCodeMessage(kFailure);
  record->setBytesTransferred("0");
  // The message is copied out of the marshaller's result within this statement, while the
  // temporary marshaller still exists; the assignments below change only that copy.
  SessionMessage event = *EventEventMarshaller().toSessionMessage(record);
  // The record was given the originator only as its transfer id and never the session, so both
  // address fields are set after marshalling. Setting them earlier would be overwritten by the
  // copy above.
  event.originator = originator;
  event.session = command.getValue(UserCommandKeys::SESSION_KEY);
  return event;
}

SessionMessage MessageFormatter::createSessionActiveMsg(const std::string& sessionId,
                                                        const std::string& encryption) const {
  return SessionActiveMessage(sessionId).toSessionMessage(encryption);
}

std::string MessageFormatter::resultCodeToString(std::int32_t dialogResult) const {
  switch (dialogResult) {
    case 1:
      return MessageKeys::RESULT_CODE_OK;
    case 2:
      return MessageKeys::RESULT_CODE_CANCEL;
    // Any number besides 1 and 2 ends here, 0 and negative values included. formatDestFolder tests
    // for the same 1, so both places must agree on what counts as a choice.
    default:
      return MessageKeys::RESULT_CODE_FAIL;
  }
}

Json::Value MessageFormatter::fileEntry(const std::string& path, bool folderSize) const {
  const fileops::FilePath file(path);
  const bool folder = isDirectory(file);
  Json::Value entry(Json::objectValue);
  entry[MessageKeys::FILE_PATH_KEY] = path;
  entry[MessageKeys::FILE_NAME_KEY] = file.getFileName();
  entry[MessageKeys::FILE_IS_DIR_KEY] = flagText(folder);
  // A folder's size needs a walk through everything below it, so getFileSize is skipped for
  // folders unless the caller asks for it. A file of 1536 bytes gives "1536"; a folder gives "0"
  // when folderSize is false. Writing sizes as text keeps every digit of a 64-bit value, which a
  // script's number type would not.
  entry[MessageKeys::FILE_SIZE_KEY] = folder && !folderSize ? std::string("0") : std::to_string(getFileSize(file));
  return entry;
}

Json::Value MessageFormatter::formatFileList(const std::vector<std::string>& paths) const {
  Json::Value list;  // stays null for no path
  // Assigning to index 0 turns the null value into an array, and each later index extends it by
  // one, so entries keep the order of the paths.
  for (Json::ArrayIndex i = 0; i < paths.size(); ++i) list[i] = fileEntry(paths[i], false);
  return list;
}

Json::Value MessageFormatter::formatDestFolder(const FileSelectResult& result, bool permission) const {
  Json::Value folder(Json::objectValue);
  folder[MessageKeys::RESULT_CODE_KEY] = resultCodeToString(result.dialogResult);
  // A cancelled or failed dialog is answered with the result code alone: neither a folder list nor
  // an error is added, and the permission flag has no effect.
  if (result.dialogResult != 1) return folder;
  if (permission) {
    folder[MessageKeys::FOLDER_LIST_KEY] = formatFileList(result.fileList);
  } else {
    Json::Value& error = folder[MessageKeys::ERROR_KEY];
    error[MessageKeys::ERROR_CODE_KEY] = MessageKeys::FOLDER_PERM_INVALID_CODE;
    error[MessageKeys::ERROR_MESSAGE_KEY] = MessageKeys::FOLDER_PERM_INVALID_MSG;
    // Replaces the "ok" written at the top. With dialogResult 1 and no permission the page thus
    // sees "fail" together with the error object, never "ok" beside an error.
    folder[MessageKeys::RESULT_CODE_KEY] = MessageKeys::RESULT_CODE_FAIL;
  }
  return folder;
}

SessionMessage MessageFormatter::formatFileListRespMsg(const SessionMessage& request,
                                                       const FileSelectResult& result) const {
  Json::Value content(Json::objectValue);
  // Unlike the folder reply, the list member is written for every dialog result. A cancelled
  // dialog with no paths gives "filelist":null and "resultCode":"cancel".
  content[MessageKeys::FILE_LIST_KEY] = formatFileList(result.fileList);
  content[MessageKeys::RESULT_CODE_KEY] = resultCodeToString(result.dialogResult);
  return createResponseMsg(request, JsonValueHelper::compactText(content), MessageKeys::CONTEXT_FILESELECT);
}

SessionMessage MessageFormatter::formatDestFolderRespMsg(const SessionMessage& request,
                                                         const FileSelectResult& result) const {
  // The empty test must come first, since front() on an empty vector is undefined behaviour. Only
  // the first path is tested, and the answer matters only if the dialog result is 1.
  const bool permission = !result.fileList.empty() && hasWritePermissions(result.fileList.front());
  return createResponseMsg(request, JsonValueHelper::compactText(formatDestFolder(result, permission)),
                           MessageKeys::CONTEXT_FOLDERSELECT);
}

SessionMessage MessageFormatter::formatAutoDeliveryFolderRespMsg(const SessionMessage& request,
                                                                 const FileSelectResult& result,
                                                                 bool permission) const {
  return createResponseMsg(request, JsonValueHelper::compactText(formatDestFolder(result, permission)),
                           MessageKeys::CONTEXT_AUTODELIVERYFOLDER);
}

SessionMessage MessageFormatter::formatFileListResponse(const SessionMessage& request) const {
  return formatFileListResponse(request, [](const std::string&) { return true; });
}

SessionMessage MessageFormatter::formatFileListResponse(const SessionMessage& request,
                                                        const std::function<bool(const std::string&)>& mayRead) const {
  // The entry of a path the caller allows to be looked at, else its path and name alone.
  const auto entryOf = [&](const std::string& path) {
    // mayRead has to be asked before fileEntry, because fileEntry runs the file tests and, with
    // true as its second argument, sums up a whole folder.
    if (mayRead(path)) return fileEntry(path, true);
    Json::Value entry(Json::objectValue);
    entry[MessageKeys::FILE_PATH_KEY] = path;
    entry[MessageKeys::FILE_NAME_KEY] = fileops::FilePath(path).getFileName();
    return entry;
  };
  Json::Value content;
  // The object test guards the indexing below, which JsonCpp rejects for arrays, strings and
  // numbers. Valid JSON such as [1] or null therefore also returns the request as it came.
  if (!JsonValueHelper::parseText(request.content, content, false) || !content.isObject()) return request;
  // A reference into content, so the edits below change the tree that is written at the end.
  // Indexing a missing key adds it as null, which then fails the array test and is written as
  // null.
  Json::Value& list = content[MessageKeys::FILE_LIST_KEY];
  if (list.isArray()) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      Json::Value& element = list[i];
      if (element.isString()) {
        element = entryOf(element.asString());
        continue;
      }
      const Json::Value* path = JsonValueHelper::findMember(element, MessageKeys::FILE_PATH_KEY);
      if (path == nullptr || !path->isString()) continue;
      // The pointer leads into element, so the full entry is built before element is changed. The
      // loop then overlays it: {"path":"a.txt","id":7} keeps its id and gains name, size and
      // isDirectory.
      const Json::Value entry = entryOf(path->asString());
      for (const std::string& name : entry.getMemberNames()) element[name] = entry[name];
    }
  }
  // The page's own members go back byte for byte, even names and texts the styled writer would change.
  return createResponseMsg(request, JsonValueHelper::styledTextKeepingBytes(content));
}

std::string MessageFormatter::successWith(const char* member, const Json::Value& value) {
  // The message can be empty because genericContent ignores it on success. The added member's name
  // must differ from the status and error keys, or it would replace one of them.
  Json::Value content = genericContent(MessageKeys::STATUS_SUCCESS, "");
  content[member] = value;
  return JsonValueHelper::compactText(content);
}

SessionMessage MessageFormatter::formatAutoDeliveryInfo(const SessionMessage& request, const std::string& configured,
                                                        const std::vector<Json::Value>& autoDeliveryIds) const {
  Json::Value info(Json::objectValue);
  // Starting from an explicit array makes an empty id list come out as [], unlike formatFileList,
  // which leaves null. The reference stays valid while more members are added to info, since
  // JsonCpp keeps members in a map.
  Json::Value& ids = info[MessageKeys::AUTO_DELIVERY_IDS_KEY] = Json::Value(Json::arrayValue);
  for (const Json::Value& id : autoDeliveryIds) ids.append(id);
  // The serial and the suffix are joined without a separator. If the lookup of the configuration
  // throws, the exception leaves this method and no reply is made.
  info[MessageKeys::MACHINE_ID_KEY] =
      WindowsConfigChecker().getVolumeSerial() + ServiceContainer::resolve<IJsonConfig>()->getUniqueIdSuffix();
  info[MessageKeys::AUTO_DELIVERY_CONFIGURED_KEY] = configured;
  return createResponseMsg(request, successWith(MessageKeys::AUTO_DELIVERY_INFO_KEY, info),
                           MessageKeys::CONTEXT_GET_AUTO_DELIVERY_INFO);
}

SessionMessage MessageFormatter::formatTerminateAutoDeliveryResp(const SessionMessage& request,
                                                                 const std::string& transferRunning) const {
  return createResponseMsg(request, successWith(MessageKeys::AUTO_DELIVERY_TRANSFER_RUNNING, transferRunning),
                           MessageKeys::CONTEXT_TERMINATE_AUTO_DELIVERY);
}

bool MessageFormatter::hasWritePermissions(const std::string& utf8Path) const {
  return fileops::FileStatWin(fileops::FilePath(utf8Path)).hasWriteAccess();
}

std::uint64_t MessageFormatter::getFileSize(const fileops::FilePath& path) const {
  try {
    // A failure is turned into 0 here so that one unreadable path does not cost the page the
    // entries of all the others. In the reply it looks the same as an empty file; only the log
    // tells them apart.
    return fileops::FileStatWin(path).getSize();
  } catch (const std::exception& e) {
    formatterLog()->warning("cannot read the size of '", logger::escaped(path.getUtf8String()), "': ", e.what());
    return 0;
  }
}

bool MessageFormatter::isDirectory(const fileops::FilePath& path) const {
  return fileops::FileStatWin(path).isFolder();
}
