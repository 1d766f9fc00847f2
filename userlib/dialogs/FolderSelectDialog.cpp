/*
 * Supplies the folder-specific steps of WinDialog: an event sink in mode 2, the folder options,
 * and a result read from the dialog object itself.
 */
#include "userlib/dialogs/FolderSelectDialog.h"

#include "common/PathSeparators.h"
#include "logging/Logger.h"

std::int32_t FolderSelectDialog::registerEventHandler() { return subscribeEventHandler(2); }

std::int32_t FolderSelectDialog::configure() {
  const std::shared_ptr<platform::FileDialog> dialog = fileDialog();
  return dialog ? dialog->setOptions(kOptions) : platform::kDialogFailed;
}

std::vector<std::string> FolderSelectDialog::getSelectedPaths() {
  const std::shared_ptr<platform::FileDialog> dialog = fileDialog();
  const std::optional<std::string> chosen = dialog ? dialog->resultPath() : std::nullopt;
  // A missing or empty path gives an empty list, while "C:\data\in" comes back as the single entry
  // "C:/data/in".
  if (!chosen || chosen->empty()) return {};
  std::string path = fileops::toForwardSlashes(*chosen);
  log()->debug("Folder selection result: ", path);
  return {path};
}
