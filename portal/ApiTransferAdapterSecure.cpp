/*
 * Decides for page requests whether they may go straight on, must first be put to the user, or are
 * refused. onTransferRequest sorts a request onto the upload or download road, where a detector's
 * InjectionCheck leads to createTransfer, askUser or a refusal. What askUser starts ends in
 * onInjectionDecision, which works from the answer alone, as no field here remembers the pending
 * request. The two detectors are shared by these checks, the metadata and file-size replies and
 * the dialog answers that feed them, so start must have made them before a request is checked.
 */
#include "portal/ApiTransferAdapterSecure.h"

#include <exception>
#include <set>

#include "common/FilePathOperations.h"
#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "messaging/MessageKeys.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/FileInjectionDetector.h"
#include "portal/FileListParser.h"
#include "portal/FolderInjectionDetector.h"
#include "portal/MetadataController.h"
#include "portal/StringVectorDeserializer.h"
#include "portal/TransferConfigProperties.h"

using MessagingService::SessionMessage;

namespace {

constexpr const char* kUpload = "upload";
constexpr const char* kSend = "SEND";
constexpr const char* kInvalidDirection = "PropertyException-INVALID_TRANSFER_DIRECTION";
constexpr const char* kInvalidDirectionMessage = "Transfer direction does not match the request context";

}  // namespace

ApiTransferAdapterSecure::ApiTransferAdapterSecure() = default;

// The detectors are null when start never ran. stop does not reset them, so after a normal stop
// each detector's stop is called a second time here.
ApiTransferAdapterSecure::~ApiTransferAdapterSecure() {
  if (fileDetector_) fileDetector_->stop();
  if (folderDetector_) folderDetector_->stop();
}

// The detectors are running before the base start subscribes the contexts, because a handler may
// be called from then on and uses them without a null test. Another start makes new detector
// objects.
void ApiTransferAdapterSecure::start() {
  const std::uint32_t size = ServiceContainer::resolve<IJsonConfig>()->getFileInjectionQueueSize();
  fileDetector_ = std::make_shared<FileInjectionDetector>(size);
  fileDetector_->start();
  folderDetector_ = std::make_shared<FolderInjectionDetector>();
  folderDetector_->start();
  ApiTransferAdapter::start();
}

// Runs in the reverse order of start: the base first unsubscribes and waits for the pool's running
// work, which may still be asking fileDetector_ about paths.
void ApiTransferAdapterSecure::stop() {
  ApiTransferAdapter::stop();
  if (fileDetector_) fileDetector_->stop();
  if (folderDetector_) folderDetector_->stop();
}

std::vector<std::pair<std::string, ApiTransferAdapter::Handler>> ApiTransferAdapterSecure::contextHandlers() {
  auto handlers = ApiTransferAdapter::contextHandlers();
  // The handler holds a bare this, so the adapter has to outlive the subscription, which the
  // base's stop takes back.
  handlers.emplace_back("filesdeletedevent", [this](const SessionMessage& m) { onFilesDeleted(m); });
  return handlers;
}

void ApiTransferAdapterSecure::onTransferRequest(const SessionMessage& request) {
  // applyPropertyRules may edit the content, so it works on a copy, and from here on the checks
  // and the transfer must use that copy, not the request as it came.
  SessionMessage checked = request;
  if (!applyPropertyRules(checked)) return;
  const bool uploadContext = checked.context == kUpload;
  const FileListParser parser(checked.content);
  // Content that does not parse skips the direction check but does not get through: the upload or
  // download validation below refuses it with its own event.
  if (parser.isValid()) {
    // The transfer client sends when the mode is exactly "SEND", and receives otherwise.
    const Json::Value root = parser.getRoot();
    const Json::Value* mode = JsonValueHelper::findMember(root, TransferConfigProperties::MODE);
    // A mode that is missing, no string or in another case counts as receiving. So "upload" with
    // "send" gives false against true and is refused, while "download" without a mode gives false
    // against false and passes.
    const bool sends = mode != nullptr && mode->isString() && mode->asString() == kSend;
    if (sends != uploadContext) {
      log_->warning("Transfer ", logger::escaped(checked.originator), " refused: the engine mode does not match the ",
                    logger::escaped(checked.context), " request");
      const UserCommandMessage record = recordOf(checked);
      refuse(record, formatter_.createWarningEvent(record, kInvalidDirection, kInvalidDirectionMessage,
                                                   TransferConfigProperties::MODE));
      return;
    }
  }
  // Any context other than "upload" takes the download road.
  if (uploadContext)
    validateUploadRequest(checked);
  else
    validateDownloadRequest(checked);
}

void ApiTransferAdapterSecure::askUser(const SessionMessage& request, const std::vector<std::string>& paths,
                                       UserCommandType type) {
  sendAck(request);
  // The warning carries the paths and the whole transfer document, since onInjectionDecision has
  // nothing but the answer's values to build the transfer from.
  const UserCommandMessage warning = formatter_.toUserCommandMessage(toTransferJson(request), paths, type);
  if (log_->is_enabled(logger::debug))
    log_->debug(type == SHOW_FILE_INJECTION_WARNING ? "Injected files " : "Injected destination folder ",
                logger::escaped(warning.getValue(UserCommandKeys::FILE_LIST_KEY)));
  ServiceContainer::resolve<IEventNotifier>()->sendRequest(
      warning, [this](UserCommandMessage& answer) { onInjectionDecision(answer); });
  sendResponse(type == SHOW_FILE_INJECTION_WARNING ? formatter_.createFileInjectionEvent(warning)
                                                   : formatter_.createFolderInjectionEvent(warning));
}

// createTransfer is reached only for an accepted check; an injected one waits for the user. The
// last branch is a check that is neither, and only there is refusal() read.
void ApiTransferAdapterSecure::validateUploadRequest(const SessionMessage& request) {
  const InjectionCheck check = fileDetector_->findInjectedEntries(request);
  if (check.isAccepted()) {
    createTransfer(request);
  } else if (check.isInjected()) {
    askUser(request, check.paths(), SHOW_FILE_INJECTION_WARNING);
  } else {
    log_->error("Transfer ", logger::escaped(request.originator), " refused: ", InjectionCheck::refusalText(check.refusal()));
    const UserCommandMessage record = recordOf(request);
    refuse(record, formatter_.createFileInjectionEvent(record));
  }
}

// The flag picks the event: true reports a missing destination, false a relative one, which also
// serves for a destination of several lines. The reason is logged as given, so a caller that puts
// page text into it must escape it first.
void ApiTransferAdapterSecure::refuseDestination(const SessionMessage& request, bool missing, const std::string& reason) {
  log_->error("Transfer ", logger::escaped(request.originator), " cancelled due to ", reason);
  const UserCommandMessage record = formatter_.toUserCommandMessageFolder(toTransferJson(request));
  refuse(record, missing ? formatter_.createNoDestinationEvent(record) : formatter_.createRelativeDestinationEvent(record));
}

// The tests run from the simplest to the detector, and the first that fails ends the request: ""
// is refused as missing, "/data\nx" for its line break, "docs" as relative. Only a single absolute
// line reaches the folder detector.
void ApiTransferAdapterSecure::validateDownloadRequest(const SessionMessage& request) {
  const FileListParser parser(request.content);
  const Json::Value root = parser.getRoot();
  const Json::Value* destination =
      parser.isValid() ? JsonValueHelper::findMember(root, FileListParser::DESTINATION_DIR_KEY) : nullptr;
  // A destination that is no string, such as a number or a list, becomes empty text and is refused
  // as missing just below.
  const std::string folder = destination != nullptr && destination->isString() ? destination->asString() : std::string();
  if (folder.empty()) {
    refuseDestination(request, true, "no destination directory.");
    return;
  }
  // This comes before the path test because text with a line break can still begin like an
  // absolute path.
  if (folder.find_first_of("\r\n") != std::string::npos) {
    refuseDestination(request, false, "a destination directory of more than one line.");
    return;
  }
  if (FilePathOperations().isRelativePath(folder)) {
    refuseDestination(request, false,
                      "invalid destination directory \"" + logger::escaped(folder) + "\", must be absolute path.");
    return;
  }
  const InjectionCheck check = folderDetector_->findInjectedEntries(request);
  if (check.isAccepted()) {
    createTransfer(request);
  } else if (check.isInjected()) {
    askUser(request, check.paths(), SHOW_FOLDER_INJECTION_WARNING);
  } else {
    const InjectionCheck::Refusal why = check.refusal();
    // A detector that found no path or could not parse the content is reported as a missing
    // destination; its other refusals use the relative-destination event.
    refuseDestination(request, why == InjectionCheck::Refusal::noPaths || why == InjectionCheck::Refusal::unparsable,
                      InjectionCheck::refusalText(why));
  }
}

void ApiTransferAdapterSecure::onInjectionDecision(UserCommandMessage& answer) {
  const std::string fileList = answer.getValue(UserCommandKeys::FILE_LIST_KEY);
  const std::vector<std::string> paths = StringVectorDeserializer::getVector(fileList);
  const std::string originator = answer.getValue(UserCommandKeys::ORIGINATOR_KEY);
  // Only the exact yes value goes on. The answer itself serves as the record for the failure
  // event, so no separate addressing record is built.
  if (answer.getValue(UserCommandKeys::INJECTION_DIALOG_RESULT_KEY) != UserCommandKeys::DIALOG_YES_VALUE) {
    log_->warning("Transfer ", logger::escaped(originator),
                  " was cancelled because the user rejected the following the following files or folders: ",
                  logger::escaped(fileList));
    sendResponse(formatter_.createFailureEvent(answer));
    return;
  }
  // The folder is approved before the transfer is submitted. The first path is enough, as a
  // download names one destination; an answer about files approves nothing here.
  if (answer.getUserCommandType() == SHOW_FOLDER_INJECTION_WARNING && !paths.empty())
    folderDetector_->approveFolder(paths.front());
  // The request goes to submitRequest and not back through onTransferRequest, which would run the
  // checks again.
  submitRequest(std::make_shared<ApiTransferRequest>(originator, answer.getValue(UserCommandKeys::SESSION_KEY),
                                                     answer.getValue(UserCommandKeys::TRANSFER_CONFIG_KEY)));
}

void ApiTransferAdapterSecure::handleMetadataRequest(const SessionMessage& request) {
  MetadataController& metadata = getMetadataController();
  // Starts as true so that an exception from reading the paths or from the detector leaves the
  // request refused; only a completed check with no injected file clears it.
  bool injected = true;
  try {
    const std::set<std::string> files = metadata.getFilePaths(request);
    injected = !fileDetector_->findInjectedFiles(request.originator, files).empty();
  } catch (const std::exception& e) {
    log_->warning("the files of the metadata request ", describe(request), " cannot be read: ", e.what());
  }
  sendAck(request);
  if (!injected) {
    sendResponse(metadata.processRequest(request));
    return;
  }
  sendResponse(formatter_.createResponseMsg(request, formatter_.formatGenericContent("fail", "File injection detected"),
                                            MessageKeys::CONTEXT_FILEMETADATA_RESULT));
}

SessionMessage ApiTransferAdapterSecure::fileSizeReply(const SessionMessage& request) {
  // The formatter asks this for a path before looking at it, and each path is checked alone as a
  // set of one. The request is captured by reference, so the function must not be kept beyond this
  // call.
  return formatter_.formatFileListResponse(request, [this, &request](const std::string& path) {
    return fileDetector_->findInjectedFiles(request.originator, {path}).empty();
  });
}

void ApiTransferAdapterSecure::onFilesDeleted(const SessionMessage& request) {
  if (log_->is_enabled(logger::debug)) log_->debug("SUBSCRIBE request message for: ", describe(request));
  // The content comes first and the originator second here, the other way round from
  // findInjectedFiles.
  fileDetector_->onFilesDeleted(request.content, request.originator);
}

void ApiTransferAdapterSecure::sendDialogAnswer(const SessionMessage& answer) {
  recordChoice(answer);
  sendResponse(answer);
}

// An answer that fails one of these tests leaves the detectors as they were, and sendDialogAnswer
// still sends it to the page.
void ApiTransferAdapterSecure::recordChoice(const SessionMessage& answer) {
  const bool files = answer.context == MessageKeys::CONTEXT_FILESELECT;
  const bool folders = answer.context == MessageKeys::CONTEXT_FOLDERSELECT;
  if (answer.type != MessageKeys::TYPE_RESPONSE || (!files && !folders)) return;
  const FileListParser parser(answer.content);
  if (!parser.isValid()) return;
  const Json::Value root = parser.getRoot();
  const Json::Value* code = JsonValueHelper::findMember(root, MessageKeys::RESULT_CODE_KEY);
  if (code == nullptr || !code->isString() || code->asString() != MessageKeys::RESULT_CODE_OK) return;
  const FileListParser::PathSet paths =
      parser.getPathList(files ? FileListParser::FILE_LIST_KEY : FileListParser::FOLDER_LIST_KEY);
  // Before start the detectors are null and the choice is not recorded. Files are handed over as
  // one list in a single call, folders are approved one by one.
  if (files && fileDetector_) {
    fileDetector_->recordSelection(answer.originator, FileInjectionDetector::PathList(paths.begin(), paths.end()));
  } else if (folders && folderDetector_) {
    for (const std::string& folder : paths) folderDetector_->approveFolder(folder);
  }
}
