#pragma once
// ApiEventHandler: the desktop user interface's side of the web page's dialog requests. The API
// transfer adapter hands it every page message of a dialog context ("fileselect", "folderselect",
// "openfileselect", "openfolderselect", "opendragbubble", "openfileselectbubble", "openfolder") through
// handleApiGuiEvent, on the messaging delivery thread while the adapter holds its handler lock; the
// user interface answers later with sendResponse, from any thread (also from inside
// handleApiGuiEvent). The user interface derives from it; this base does nothing with a request and
// passes a response to the adapter registered as IApiTransferAdapter, looked up at each call (none
// registered: std::out_of_range "invalid map<K, T> key"). handleApiGuiEvent must not set or remove the
// adapter's handler.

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
