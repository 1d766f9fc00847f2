/*
 * Answers a check for updates in two steps: onCheckForUpdate sends a request carrying the
 * command's id, and onCheckForUpdateResult publishes an event or sends a response under that id.
 * The id travels in the messages, so the handler keeps nothing between the steps and the result
 * must bring the id back.
 */
#include "userlib/messages/CheckUpdateDialogMsgHandler.h"

#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "userlib_key_tables.h"

using userlib::AppGuiKeys;

void CheckUpdateDialogMsgHandler::onCheckForUpdate(const UserCommandMessage& command) {
  UserCommandMessage request(CHECK_FOR_UPDATE);
  request.setValue(AppGuiKeys::PARENT_EVENT_ID_KEY, command.getId());
  // The callback shares ownership, so the handler lives until the result arrives. This needs an
  // object already held by a shared_ptr, as AppGuiAdapter makes it.
  auto self = shared_from_this();
  ServiceContainer::resolve<IEventNotifier>()->sendRequest(
      request, [self](UserCommandMessage& result) { self->onCheckForUpdateResult(result); });
}

void CheckUpdateDialogMsgHandler::onCheckForUpdateResult(const UserCommandMessage& result) {
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  const std::string status = result.getValue(AppGuiKeys::CHECK_FOR_UPDATE_STATUS_KEY);
  if (status == "updateavailable") {
    notifier->publish(UserCommandMessage(GUI_TRAY_CHECK_FOR_UPDATE_EVENT));
    return;
  }
  // Every status but the two known ones counts as a failure, an empty one included, and gets the
  // warning icon and the failure text.
  const bool latest = status == "latest";
  UserCommandMessage answer(latest ? GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE : UPDATE_APP_ERROR);
  answer.setBoolValue(AppGuiKeys::WARN_ICON_KEY, !latest);
  answer.setValue(AppGuiKeys::DIALOG_TEXT_KEY,
                  latest ? AppGuiKeys::ON_CHECK_FOR_UPDATE_LATEST_DIALOG : AppGuiKeys::ON_CHECK_FOR_UPDATE_FAIL_DIALOG);
  answer.setValue(AppGuiKeys::UPDATE_RELEASE_NOTES_TEXT_KEY, AppGuiKeys::UPDATE_RELEASE_NOTES_TEXT);
  answer.setValue(AppGuiKeys::CHECK_FOR_UPDATE_STATUS_KEY, status);
  answer.setValue(AppGuiKeys::UPDATE_RELEASE_NOTES_URL_KEY, result.getValue(AppGuiKeys::UPDATE_RELEASE_NOTES_URL_KEY));
  answer.setId(result.getValue(AppGuiKeys::PARENT_EVENT_ID_KEY));
  notifier->sendResponse(answer);
}
