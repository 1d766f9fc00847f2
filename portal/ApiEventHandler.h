#pragma once
// ApiEventHandler: the desktop user interface's side of the web page's dialog requests. The API
// transfer adapter hands it every page message of a dialog context ("fileselect", "folderselect",
// "openfileselect", "openfolderselect", "opendragbubble", "openfileselectbubble", "openfolder") through
// handleApiGuiEvent, on the messaging delivery thread while the adapter holds its handler lock; the
// user interface answers later with sendResponse, from any thread (also from inside
// handleApiGuiEvent). The user interface derives from it; this base does nothing with a request and
// passes a response to the adapter registered as IApiTransferAdapter (sendDialogAnswer), looked up at
// each call (none registered: std::out_of_range "invalid map<K, T> key"). handleApiGuiEvent must not
// set or remove the adapter's handler.
//
// The checking adapter records the choice of a file or folder dialog's answer before the answer leaves
// for the page, so the page's transfer of the chosen paths never depends on when the user interface's
// published "File selection result" or "Folder selection result" is delivered.

#include "logging/Logger.h"
#include "messaging/SessionMessage.h"

class ApiEventHandler {
 public:
  ApiEventHandler();
  virtual ~ApiEventHandler() = default;

  virtual void handleApiGuiEvent(const MessagingService::SessionMessage& request);
  virtual void sendResponse(const MessagingService::SessionMessage& response);

 protected:
  LoggerPtr log_;
};
