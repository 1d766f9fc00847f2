#pragma once
// HostCallbacks: the objects through which the stand-in host takes part in the library's work, as the
// desktop user interface does: a session-event handler, a system-status handler, an API event handler
// (the page's dialog requests), an EventNotifierWin subscribed to the user commands the user interface
// serves, an AutoDeliveryUIHandler for the watched-folder folder choice, one MessageFormatterWin and
// one DialogFactory. Each is made through its exported constructor and connected at once; every
// callback is journalled as {"event": "callback", "call": <operation>, ...} with the reports it made.
//
// What the callbacks do:
//   handleSessionEvent / handleSystemStatusEvent  journal the event (state and id, or the status)
//   handleApiGuiEvent   for "fileselect" and "folderselect": the dialog of the script (or a
//                       cancelled result), the formatter's reply sent with the handler's own
//                       sendResponse (to the API transfer adapter), then, for a choice, user command 5
//                       or 6 published with "filelist" and "originator" (the transfer checks rely on it)
//   handleUserCommandRequest   2 and 3 answered with "dialogresult" of the script, 22 with
//                       "installdialogresult", 33 handed to the AutoDeliveryUIHandler; the rest journalled
//   processAutoDeliveryFolderSelectEvent  the folder dialog (or cancelled), its reply with the
//                       permission check sent through the handler
//
// The callbacks are plain functions: they reach the one live HostCallbacks through a process-wide
// pointer, set by the constructor and cleared by the destructor.

#include <cstdint>
#include <string>

#include <json/value.h>

#include "userhost/HostJournal.h"
#include "userhost/HostLibrary.h"
#include "userhost/HostScript.h"

namespace userhost {

class HostCallbacks {
 public:
  // The user commands the user interface serves (its EventNotifierWin subscribes to these).
  static constexpr std::int32_t kServedTypes[] = {1, 2, 3, 7, 22, 23, 25, 26, 28, 33, 39, 40, 41};

  HostCallbacks(HostLibrary& library, HostJournal& journal, HostScript script);
  ~HostCallbacks();
  HostCallbacks(const HostCallbacks&) = delete;
  HostCallbacks& operator=(const HostCallbacks&) = delete;

  // Sets the three handlers of the controller and subscribes the notifier facade.
  void install(void* controller);

  void* notifier() const { return notifier_; }
  void* apiHandler() const { return apiHandler_; }
  void* sessionHandler() const { return sessionHandler_; }
  void* statusHandler() const { return statusHandler_; }

 private:
  void record(const char* call, Json::Value details);
  std::string text(void* uiString) const;
  std::string fieldOf(void* sessionMessage, void* (*get)(void*)) const;
  // The command's payload map as a JSON object of texts.
  Json::Value valuesOf(void* command) const;
  // A new result: the shown dialog of `type` when the script shows dialogs, else a cancelled one.
  void* chooseWith(std::int32_t type);
  void answerDialog(void* request, std::int32_t type);
  void answerCommand(void* command, const char* key, const std::string& answer);

  static void onSessionEvent(void* event);
  static void onSystemStatus(void* event);
  static void onApiGuiEvent(void* message);
  static void onUserCommandRequest(void* command);
  static void onUserCommandResponse(void* command);
  static void onFolderSelectEvent(void* request);

  HostLibrary& library_;
  HostJournal& journal_;
  const HostScript script_;
  void* sessionHandler_ = nullptr;
  void* statusHandler_ = nullptr;
  void* apiHandler_ = nullptr;
  void* notifier_ = nullptr;
  void* folderHandler_ = nullptr;
  void* formatter_ = nullptr;
  void* dialogs_ = nullptr;
};

}  // namespace userhost
