#pragma once
// CheckUpdateDialogMsgHandler: the user's own "check for update" between the user interface and the
// update service.
//
// onCheckForUpdate takes the user interface's request U ("Gui show check for update response", 23)
// and asks the update service with a request R ("Check for update", 21) whose "parentEventId" is U's
// id. onCheckForUpdateResult takes the service's answer S to R, which adds "checkforupdatestatus" and
// "releaseNotesUrl", and, by the status (compared exactly):
//   "updateavailable"  publishes "GUI tray check for update event" (45) without values; U gets no
//                      answer (the install prompt follows instead);
//   "latest"           answers U with type 23, "The Tessarin App is up to date.", icon "false";
//   anything else      (the empty status too) answers U with "Update App error" (25), "Could not
//                      connect to update server. Please try again.", icon "true".
// An answer carries "displayWarningIcon", "dialogText", "releaseNotesTextKey" ("Release Notes"),
// "checkforupdatestatus" and "releaseNotesUrl" as S gave them, and U's id (S's "parentEventId").
//
// Runs on the notifier's threads; no state. The notifier is found in the ServiceContainer at each
// use and keeps a shared reference to the handler for every check still unanswered.

#include <memory>

#include "modules/base/UserCommandMessage.h"

class CheckUpdateDialogMsgHandler : public std::enable_shared_from_this<CheckUpdateDialogMsgHandler> {
 public:
  void onCheckForUpdate(const UserCommandMessage& command);
  void onCheckForUpdateResult(const UserCommandMessage& result);
};
