/*
 * Makes the library's callback objects, connects static functions to them, and turns each event
 * that arrives into a journal record and, for some, an answer. The static functions are given no
 * object of their own, so they find the one live HostCallbacks through a shared atomic pointer and
 * do nothing while it is null. Construction makes and connects the objects, and install then hands
 * handlers to a controller and subscribes the notifier. Requests for files or folders go through a
 * dialog or a made-up result, whose formatted reply is sent back through the handler the request
 * came to; the other answered requests take fixed answers from the script.
 */
#include "userhost/HostCallbacks.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "userhost/UserHost.h"

namespace userhost {
namespace {

// Set as the last step of the constructor and cleared as the last step of the destructor. It does
// not own the object.
std::atomic<HostCallbacks*> current{nullptr};

// These serve both as the type given to initDialog and as the switch in answerDialog between the
// file list and folder forms of reply and published command.
constexpr std::int32_t kMultipleFiles = 1, kFolder = 2;
// Types of the commands answerDialog publishes after a choice: 5 for a file request, 6 for a
// folder request.
constexpr std::int32_t kFileSelectionResult = 5, kFolderSelectionResult = 6;
// Types of the requests onUserCommandRequest acts on. A request of another type is journaled and
// gets no answer from here.
constexpr std::int32_t kFileInjectionWarning = 2, kFolderInjectionWarning = 3, kInstallPrompt = 22,
                       kAutoDeliveryFolderSelect = 33;

}  // namespace

// The library and the journal are held for the object's whole life and used by the callbacks, so
// both must outlive it; the script is moved in. A callback that arrives before the last line of
// the constructor finds no live object and is dropped without a record.
HostCallbacks::HostCallbacks(HostLibrary& library, HostJournal& journal, HostScript script)
    : library_(library), journal_(journal), script_(std::move(script)) {
  auto& lib = library_;
  sessionHandler_ = CALL(lib, CSharp_new_ISessionEventHandler)();
  CALL(lib, CSharp_ISessionEventHandler_director_connect)(sessionHandler_, onSessionEvent);
  statusHandler_ = CALL(lib, CSharp_new_ISystemStatusEventHandler)();
  CALL(lib, CSharp_ISystemStatusEventHandler_director_connect)(statusHandler_, onSystemStatus);
  apiHandler_ = CALL(lib, CSharp_new_ApiEventHandler)();
  // The answer goes out through the handler's own sendResponse (to the adapter): no callback for it.
  CALL(lib, CSharp_ApiEventHandler_director_connect)(apiHandler_, onApiGuiEvent, nullptr);
  notifier_ = CALL(lib, CSharp_new_EventNotifierWin)();
  // Only the last two slots are connected, for requests and responses; the four before them stay
  // null.
  CALL(lib, CSharp_EventNotifierWin_director_connect)(notifier_, nullptr, nullptr, nullptr, nullptr,
                                                      onUserCommandRequest, onUserCommandResponse);
  folderHandler_ = CALL(lib, CSharp_new_AutoDeliveryUIHandler)();
  // Only the folder selection slot is connected. Requests reach this handler through
  // onUserCommandRequest, which delegates them to it.
  CALL(lib, CSharp_AutoDeliveryUIHandler_director_connect)(folderHandler_, onFolderSelectEvent, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
  formatter_ = CALL(lib, CSharp_new_MessageFormatterWin)();
  dialogs_ = CALL(lib, CSharp_new_DialogFactory)();
  if (!sessionHandler_ || !statusHandler_ || !apiHandler_ || !notifier_ || !folderHandler_ || !formatter_ || !dialogs_)
    throw std::runtime_error("the library did not make the callback objects");
  HostCallbacks* none = nullptr;
  // The exchange succeeds only from null, so a second object made while one lives throws and
  // leaves the first one's pointer in place.
  if (!current.compare_exchange_strong(none, this)) throw std::logic_error("one set of callback objects at a time");
}

HostCallbacks::~HostCallbacks() {
  auto& lib = library_;
  // The notifier facade first: it stops its deliveries, which may still reach the others.
  CALL(lib, CSharp_delete_EventNotifierWin)(notifier_);
  CALL(lib, CSharp_delete_AutoDeliveryUIHandler)(folderHandler_);
  CALL(lib, CSharp_delete_ApiEventHandler)(apiHandler_);
  CALL(lib, CSharp_delete_ISystemStatusEventHandler)(statusHandler_);
  CALL(lib, CSharp_delete_ISessionEventHandler)(sessionHandler_);
  CALL(lib, CSharp_delete_DialogFactory)(dialogs_);
  CALL(lib, CSharp_delete_MessageFormatterWin)(formatter_);
  // Cleared only after the deletions, so a callback delivered while they run still finds this
  // object and is journaled.
  current.store(nullptr);
}

// The controller receives plain pointers: the handlers still belong to this object and are deleted
// by its destructor. The notifier is not given to the controller; it is subscribed to each served
// type instead.
void HostCallbacks::install(void* controller) {
  auto& lib = library_;
  CALL(lib, CSharp_ProcessControllerClientWin_setSessionEventHandler)(controller, sessionHandler_);
  CALL(lib, CSharp_ProcessControllerClientWin_setSystemStatusEventHandler)(controller, statusHandler_);
  CALL(lib, CSharp_ProcessControllerClientWin_setApiEventHandler)(controller, apiHandler_);
  for (const std::int32_t type : kServedTypes) CALL(lib, CSharp_EventNotifierWin_subscribe)(notifier_, type);
}


// The details are a copy, completed here with the event, the call and the reports taken at this
// moment, so a report lands in the record of the callback that first collects it. Keys of those
// three names in the caller's details would be overwritten.
void HostCallbacks::record(const char* call, Json::Value details) {
  details["event"] = "callback";
  details["call"] = call;
  Json::Value reports(Json::arrayValue);
  for (const Report& report : HostLibrary::takeReports()) reports.append(UserHost::reportLine(report));
  details["reports"] = reports;
  journal_.record(details);
}

// A missing text becomes an empty one, so the journal does not tell the two apart.
std::string HostCallbacks::text(void* uiString) const { return HostLibrary::takeText(uiString).value_or(""); }

// The getters belong to the base message type, so the pointer is converted first; handing them the
// session message pointer directly would skip any adjustment between the two types.
std::string HostCallbacks::fieldOf(void* sessionMessage, void* (*get)(void*)) const {
  return text(get(CALL(library_, CSharp_SessionMessage_SWIGUpcast)(sessionMessage)));
}

// Copies the command's payload map into a JSON object. The map obtained here is deleted here too,
// after its iterator, which needs the map to be destroyed.
Json::Value HostCallbacks::valuesOf(void* command) const {
  auto& lib = library_;
  void* map = CALL(lib, CSharp_UserCommandMessage_getPayloadMap)(command);
  Json::Value values(Json::objectValue);
  void* iterator = CALL(lib, CSharp_StringMap_create_iterator_begin)(map);
  // The size is read once, and the iterator moves one key per round. The count is the only end
  // test, so the key function is never called past the last entry; an empty map gives an empty
  // object.
  for (std::uint32_t i = 0, n = CALL(lib, CSharp_StringMap_size)(map); i < n; ++i) {
    const std::string key = text(CALL(lib, CSharp_StringMap_get_next_key)(map, iterator));
    values[key] = text(CALL(lib, CSharp_StringMap_getitem)(map, key.c_str()));
  }
  CALL(lib, CSharp_StringMap_destroy_iterator)(map, iterator);
  CALL(lib, CSharp_delete_StringMap)(map);
  return values;
}

// Returns a result the caller must delete. With dialogs on and the dialog initialised, it is what
// the dialog gives; otherwise a new result is made with code 0 when initialisation failed, or 2
// when the script has dialogs off. Neither is 1, so answerDialog publishes nothing for them.
void* HostCallbacks::chooseWith(std::int32_t type) {
  auto& lib = library_;
  if (script_.dialogs && CALL(lib, CSharp_DialogFactory_initDialog)(dialogs_, type) != 0)
    return CALL(lib, CSharp_DialogFactory_showDialog)(dialogs_, 0);
  void* result = CALL(lib, CSharp_new_FileSelectResult)();
  CALL(lib, CSharp_FileSelectResult_dialogResult_set)(result, script_.dialogs ? 0 : 2);
  return result;
}

// Sends the reply first, then publishes and journals the choice. For a folder request (type 2)
// that ends with code 1, the reply uses the destination folder format, a command of type 6 is
// published, and the record holds type 2, result 1 and published 6.
void HostCallbacks::answerDialog(void* request, std::int32_t type) {
  auto& lib = library_;
  void* result = chooseWith(type);
  void* reply = type == kMultipleFiles
                    ? CALL(lib, CSharp_MessageFormatterWin_formatFileListRespMsg)(formatter_, request, result)
                    : CALL(lib, CSharp_MessageFormatterWin_formatDestFolderRespMsg)(formatter_, request, result);
  CALL(lib, CSharp_ApiEventHandler_sendResponse)(apiHandler_, reply);
  CALL(lib, CSharp_delete_SessionMessage)(reply);

  const std::int32_t code = CALL(lib, CSharp_FileSelectResult_dialogResult_get)(result);
  // The serializer is built on the list inside the result, so the text is taken out before either
  // is deleted.
  void* serializer = CALL(lib, CSharp_new_StringVectorSerializer)(CALL(lib, CSharp_FileSelectResult_fileList_get)(result));
  const std::string files = text(CALL(lib, CSharp_StringVectorSerializer_getJsonString)(serializer));
  CALL(lib, CSharp_delete_StringVectorSerializer)(serializer);
  CALL(lib, CSharp_delete_FileSelectResult)(result);
  Json::Value details(Json::objectValue);
  details["type"] = type;
  details["result"] = code;
  details["filelist"] = files;
  if (code == 1) {
    // The user's own choice, for the transfer checks.
    void* chosen = CALL(lib, CSharp_new_UserCommandMessage__SWIG_1)(type == kMultipleFiles ? kFileSelectionResult
                                                                                           : kFolderSelectionResult);
    // The key's temporary string lives until the end of the whole call, so its pointer stays valid
    // for setValue.
    CALL(lib, CSharp_UserCommandMessage_setValue)(chosen, text(CALL(lib, CSharp_UserCommandKeys_FILE_LIST_KEY_get)()).c_str(),
                                                  files.c_str());
    CALL(lib, CSharp_UserCommandMessage_setValue)(chosen, text(CALL(lib, CSharp_UserCommandKeys_ORIGINATOR_KEY_get)()).c_str(),
                                                  fieldOf(request, CALL(lib, CSharp_message_originator_get)).c_str());
    CALL(lib, CSharp_EventNotifierWin_publish)(notifier_, chosen);
    CALL(lib, CSharp_delete_UserCommandMessage)(chosen);
    details["published"] = type == kMultipleFiles ? kFileSelectionResult : kFolderSelectionResult;
  }
  record("dialog", details);
}

// The response begins as an assignment from the request, and the answer is set afterwards so that
// the assignment cannot replace it.
void HostCallbacks::answerCommand(void* command, const char* key, const std::string& answer) {
  auto& lib = library_;
  void* response = CALL(lib, CSharp_new_UserCommandMessage__SWIG_0)();
  CALL(lib, CSharp_UserCommandMessage___assign__)(response, command);
  CALL(lib, CSharp_UserCommandMessage_setValue)(response, key, answer.c_str());
  CALL(lib, CSharp_EventNotifierWin_sendResponse)(notifier_, response);
  CALL(lib, CSharp_delete_UserCommandMessage)(response);
}

void HostCallbacks::onSessionEvent(void* event) {
  HostCallbacks* const live = current.load();
  if (live == nullptr) return;  // a late call after the objects went
  HostCallbacks& self = *live;
  Json::Value details(Json::objectValue);
  details["state"] = CALL(self.library_, CSharp_SessionEvent_getState)(event);
  details["sessionId"] = self.text(CALL(self.library_, CSharp_SessionEvent_getSessionId)(event));
  self.record("handleSessionEvent", details);
}

void HostCallbacks::onSystemStatus(void* event) {
  HostCallbacks* const live = current.load();
  if (live == nullptr) return;  // a late call after the objects went
  HostCallbacks& self = *live;
  Json::Value details(Json::objectValue);
  details["status"] = self.text(CALL(self.library_, CSharp_SystemStatusEvent_getStatus)(event));
  self.record("handleSystemStatusEvent", details);
}

void HostCallbacks::onApiGuiEvent(void* message) {
  HostCallbacks* const live = current.load();
  if (live == nullptr) return;  // a late call after the objects went
  HostCallbacks& self = *live;
  auto& lib = self.library_;
  const std::string context = self.fieldOf(message, CALL(lib, CSharp_message_context_get));
  Json::Value details(Json::objectValue);
  details["context"] = context;
  details["originator"] = self.fieldOf(message, CALL(lib, CSharp_message_originator_get));
  // Recorded before the answer, so the journal shows the request ahead of the dialog record it
  // leads to. Other contexts are only recorded.
  self.record("handleApiGuiEvent", details);
  if (context == "fileselect") self.answerDialog(message, kMultipleFiles);
  if (context == "folderselect") self.answerDialog(message, kFolder);
}

void HostCallbacks::onUserCommandRequest(void* command) {
  HostCallbacks* const live = current.load();
  if (live == nullptr) return;  // a late call after the objects went
  HostCallbacks& self = *live;
  auto& lib = self.library_;
  const std::int32_t type = CALL(lib, CSharp_UserCommandMessage_getUserCommandType)(command);
  Json::Value details(Json::objectValue);
  details["type"] = type;
  details["id"] = self.text(CALL(lib, CSharp_UserCommandMessage_getId)(command));
  details["payload"] = self.text(CALL(lib, CSharp_UserCommandMessage_getPayload)(command));
  details["values"] = self.valuesOf(command);
  self.record("handleUserCommandRequest", details);
  if (type == kFileInjectionWarning || type == kFolderInjectionWarning) {
    self.answerCommand(command, self.text(CALL(lib, CSharp_UserCommandKeys_INJECTION_DIALOG_RESULT_KEY_get)()).c_str(),
                       self.script_.injection);
  } else if (type == kInstallPrompt) {
    self.answerCommand(command, self.text(CALL(lib, CSharp_UserCommandKeys_SHOW_INSTALL_PROMPT_RESULT_KEY_get)()).c_str(),
                       self.script_.install);
  } else if (type == kAutoDeliveryFolderSelect) {
    // No scripted answer here: the command goes to the folder handler, whose connected callback,
    // onFolderSelectEvent, makes the choice and replies.
    CALL(lib, CSharp_AutoDeliveryUIHandler_delegateFolderSelectUserEvent)(self.folderHandler_, command);
  }
}

// Journals the response and sends nothing back.
void HostCallbacks::onUserCommandResponse(void* command) {
  HostCallbacks* const live = current.load();
  if (live == nullptr) return;  // a late call after the objects went
  HostCallbacks& self = *live;
  auto& lib = self.library_;
  Json::Value details(Json::objectValue);
  details["type"] = CALL(lib, CSharp_UserCommandMessage_getUserCommandType)(command);
  details["id"] = self.text(CALL(lib, CSharp_UserCommandMessage_getId)(command));
  details["values"] = self.valuesOf(command);
  self.record("handleUserCommandResponse", details);
}

void HostCallbacks::onFolderSelectEvent(void* request) {
  HostCallbacks* const live = current.load();
  if (live == nullptr) return;  // a late call after the objects went
  HostCallbacks& self = *live;
  auto& lib = self.library_;
  // Acknowledged before the choice, since chooseWith may show a dialog and the acknowledgement
  // should not wait for it.
  CALL(lib, CSharp_AutoDeliveryUIHandler_sendAckResponse)(self.folderHandler_, request);
  void* result = self.chooseWith(kFolder);
  const bool permission =
      CALL(lib, CSharp_AutoDeliveryUIHandler_folderResultHasPermissions)(self.folderHandler_, request, result) != 0;
  // The reply carries the permission outcome as 1 or 0 beside the result, so a folder without
  // permissions is still answered.
  void* reply = CALL(lib, CSharp_MessageFormatterWin_formatAutoDeliveryFolderRespMsg)(self.formatter_, request, result,
                                                                                     permission ? 1 : 0);
  CALL(lib, CSharp_AutoDeliveryUIHandler_sendResponse)(self.folderHandler_, reply);
  Json::Value details(Json::objectValue);
  details["result"] = CALL(lib, CSharp_FileSelectResult_dialogResult_get)(result);
  details["permission"] = permission;
  // The content is read while the reply still exists; both objects are deleted before the record
  // is written.
  details["reply"] = self.fieldOf(reply, CALL(lib, CSharp_message_content_get));
  CALL(lib, CSharp_delete_SessionMessage)(reply);
  CALL(lib, CSharp_delete_FileSelectResult)(result);
  self.record("processAutoDeliveryFolderSelectEvent", details);
}

}  // namespace userhost
