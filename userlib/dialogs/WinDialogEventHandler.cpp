/*
 * Reacts to the events of a shown dialog and keeps the selection as a list of converted paths.
 * Each selection change flows through collectSelection into addSelectedPath, and the list stays
 * readable after the window ends until clearSelection runs.
 */
#include "userlib/dialogs/WinDialogEventHandler.h"

#include <algorithm>

#include "common/PathSeparators.h"

std::int32_t WinDialogEventHandler::OnFolderChange(platform::FileDialog& dialog) {
  if (windowAdjusted_) return platform::kDialogOk;
  // Set before the attempt, so an adjustment that fails is not tried again on the next folder
  // change.
  windowAdjusted_ = true;
  return adjustWindow(dialog);
}

std::int32_t WinDialogEventHandler::adjustWindow(platform::FileDialog& dialog) {
  if (mode_ == 1) {
    const std::int32_t hidden = dialog.hideOkButton();
    if (platform::dialogFailed(hidden)) return hidden;
  }
  return dialog.hideTaskbarButton();
}

std::int32_t WinDialogEventHandler::OnSelectionChange(platform::FileDialog& /*dialog*/,
                                                      const platform::FileDialogSelection& selection) {
  // Without this, items the user has since deselected would remain in the result.
  selectedPaths_.clear();
  collectSelection(selection);
  return platform::kDialogOk;
}

void WinDialogEventHandler::collectSelection(const platform::FileDialogSelection& selection) {
  if (selection.items.empty()) {
    // If the folder is empty text too, addSelectedPath drops it and the selection stays empty.
    addSelectedPath(selection.currentFolder);
    return;
  }
  for (const std::string& item : selection.items) addSelectedPath(item);
}

void WinDialogEventHandler::addSelectedPath(const std::string& path) {
  if (path.empty()) return;
  std::string converted = fileops::toForwardSlashes(path);
  // Comparing after conversion makes "C:\a\x" and "C:/a/x" one entry; the first occurrence keeps
  // its place.
  if (std::find(selectedPaths_.begin(), selectedPaths_.end(), converted) == selectedPaths_.end())
    selectedPaths_.push_back(std::move(converted));
}

std::int32_t WinDialogEventHandler::OnButtonClicked(platform::FileDialog& dialog, std::uint32_t controlId) {
  if (controlId == kOpenButtonId) dialog.close(platform::kDialogOk);
  return platform::kDialogOk;
}
