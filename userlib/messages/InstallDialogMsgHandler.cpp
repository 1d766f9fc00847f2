/*
 * Relays one question and its answer between two request/response pairs: the outgoing prompt
 * carries the asker's id as a value, and the answer goes back under that id. The handler remembers
 * nothing between the two calls, so the id must travel with the messages.
 */
#include "userlib/messages/InstallDialogMsgHandler.h"

#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "userlib_key_tables.h"

using userlib::AppGuiKeys;

void InstallDialogMsgHandler::onShowInstallPrompt(const UserCommandMessage& command) {
  UserCommandMessage prompt(GUI_SHOW_INSTALL_PROMPT);
  const std::string reason = command.getValue(UserCommandKeys::MIN_VERSION_REASON_KEY);
  prompt.setValue(AppGuiKeys::DIALOG_TEXT_KEY, reason.empty() ? AppGuiKeys::INSTALL_UPDATE_DIALOG : reason);
  prompt.setBoolValue(AppGuiKeys::WARN_ICON_KEY, command.getBoolValue(UserCommandKeys::WARN_ICON_KEY));
  prompt.setValue(AppGuiKeys::PARENT_EVENT_ID_KEY, command.getId());
  const std::string releaseNotes = command.getPayload();
  if (!releaseNotes.empty()) {
    prompt.setValue(AppGuiKeys::UPDATE_RELEASE_NOTES_URL_KEY, releaseNotes);
    prompt.setValue(AppGuiKeys::UPDATE_RELEASE_NOTES_TEXT_KEY, AppGuiKeys::UPDATE_LEARN_MORE_TEXT);
  }
  // The answer may come long after this call, so the callback owns a share of the handler.
  // shared_from_this needs a handler already owned by a shared_ptr.
  auto self = shared_from_this();
  ServiceContainer::resolve<IEventNotifier>()->sendRequest(
      prompt, [self](UserCommandMessage& answer) { self->onInstallPromptAnswer(answer); });
}

void InstallDialogMsgHandler::onInstallPromptAnswer(const UserCommandMessage& answer) {
  UserCommandMessage response = answer;
  response.setUserCommandType(SHOW_INSTALL_PROMPT);
  response.setId(answer.getValue(AppGuiKeys::PARENT_EVENT_ID_KEY));
  ServiceContainer::resolve<IEventNotifier>()->sendResponse(response);
}
