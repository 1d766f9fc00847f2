/*
 * Supplies the multiple-choice steps of WinDialog: a mode 1 sink whose collected selection is the
 * result, and a button that ends the dialog.
 */
#include "userlib/dialogs/MultiselectDialog.h"

std::int32_t MultiselectDialog::registerEventHandler() { return subscribeEventHandler(1); }

std::int32_t MultiselectDialog::configure() {
  const std::shared_ptr<platform::FileDialog> dialog = fileDialog();
  if (!dialog) return platform::kDialogFailed;
  const std::int32_t set = dialog->setOptions(kOptions);
  if (platform::dialogFailed(set)) return set;
  return dialog->addPushButton(WinDialogEventHandler::kOpenButtonId, "Open");
}

// Must run before cleanup, which empties and releases the sink.
std::vector<std::string> MultiselectDialog::getSelectedPaths() {
  return eventHandler() ? eventHandler()->selectedPaths() : std::vector<std::string>{};
}
