#pragma once
// InstallDialogMsgHandler: the install prompt between the update service and the user interface.
//
// onShowInstallPrompt takes the update service's request C ("Show install prompt", 8) and asks the
// user interface with a request N ("Gui show install prompt", 22) that carries
//   "dialogText"          C's "minimum_version_reason", or "An update to the Tessarin App is
//                         available." when that is empty;
//   "displayWarningIcon"  "true" when C's "display_warning_icon" is "true" in any case, else "false";
//   "parentEventId"       C's id;
//   "releaseNotesUrl" and "releaseNotesTextKey" ("Learn more") only when C's payload text (the
//                         release-notes address) is not empty.
// onInstallPromptAnswer takes the user interface's answer A to N, which keeps N's values and adds the
// user's choice ("installdialogresult"), and answers C with a copy of A whose type is 8 and whose id
// is A's "parentEventId". An answer without it has an empty id, and the notifier drops it.
//
// Both run on the notifier's threads (the answer on the thread that sends it); no state. The
// notifier is found in the ServiceContainer at each use; it keeps a shared reference to the handler
// for every prompt still unanswered.

#include <memory>

#include "modules/base/UserCommandMessage.h"

class InstallDialogMsgHandler : public std::enable_shared_from_this<InstallDialogMsgHandler> {
 public:
  void onShowInstallPrompt(const UserCommandMessage& command);
  void onInstallPromptAnswer(const UserCommandMessage& answer);
};
