#pragma once
// AutoDeliveryUIHandler: the desktop user interface's side of choosing the folder of a watched-folder
// subscription. The page's request reaches the user interface as the user command "Auto Delivery folder
// select" (33), whose payload is the request as the styled JSON of its six text fields. The user
// interface derives from this class and supplies processAutoDeliveryFolderSelectEvent, which shows the
// folder dialog and decides the order of the pieces below; every other operation behaves as written
// here unless the user interface overrides it.
//
// - delegateFolderSelectUserEvent(command): the request read back from the command's payload
//   (SessionMessage's constructor from a user command: a payload that is not JSON gives empty fields;
//   a field holding a number, array or object throws), handed to processAutoDeliveryFolderSelectEvent.
// - parseDirection(request): the request content's "direction" as text; empty when the content is not
//   JSON or has none.
// - folderResultHasPermissions(request, result): false for a dialog that was not chosen (result other
//   than 1: no line) or a choice of nothing; otherwise the first chosen folder is tested for reading
//   when the direction is exactly "UPLOAD" (uploads read it) and for writing for any other direction,
//   the empty one included; a folder that fails gets the error line "Folder <path> does not have
//   permissions required for <direction>".
// - sendAckResponse(request): one reply, context "autodeliveryfolderselect" whatever the request's,
//   type "response", the request's session, originator and message id, content
//   {"error":null,"status":"success"}; sent through sendResponse.
// - sendResponse(reply): published to the page (AutoDeliveryInitHelper::publishResponse); errors of
//   the publishing path (no messaging provider) reach the caller.
//
// Every step that the user interface may override is called through its virtual slot. The class keeps
// no state: several threads may use one handler at the same time.

#include <memory>
#include <string>

#include "messaging/SessionMessage.h"
#include "modules/base/UserCommandMessage.h"
#include "portal/FileSelectResult.h"

namespace fileops {
class FilePath;
}
namespace logger {
class logger;
}

class AutoDeliveryUIHandler {
 public:
  AutoDeliveryUIHandler();
  virtual ~AutoDeliveryUIHandler();

  virtual void processAutoDeliveryFolderSelectEvent(const MessagingService::SessionMessage& request) = 0;
  virtual void sendAckResponse(const MessagingService::SessionMessage& request);
  virtual void sendResponse(const MessagingService::SessionMessage& reply);
  virtual void delegateFolderSelectUserEvent(const UserCommandMessage& command);
  virtual std::string parseDirection(const MessagingService::SessionMessage& request);
  virtual bool hasReadPermissions(const fileops::FilePath& path);
  virtual bool hasWritePermissions(const fileops::FilePath& path);

  bool folderResultHasPermissions(const MessagingService::SessionMessage& request, const FileSelectResult& result);

 private:
  std::shared_ptr<logger::logger> log_;
};
