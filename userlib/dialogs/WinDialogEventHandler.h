#pragma once
// The event sink of a file dialog: it adjusts the dialog's window when it first opens and keeps the
// current selection, which is the multiple choice's result.
//
// - The first folder change adjusts the window (adjustWindow); later ones do nothing.
// - Each selection change rebuilds the selection from the dialog's folder view: every item's path with
//   each "\" turned into "/", in order, without repeats (compared in that converted form); with
//   nothing selected, the folder shown stands for the selection.
// - A press of the "Open" push button (control id 5) ends the dialog with success, so that the last
//   selection becomes the result.
//
// Events come on the thread that shows the dialog; so do the dialog's reads of the selection.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileDialogBackend.h"

class WinDialogEventHandler : public platform::FileDialogEvents {
 public:
  // `mode`: 1 for a multiple choice (the standard OK button is hidden), 2 for a folder choice.
  explicit WinDialogEventHandler(std::int32_t mode) : mode_(mode) {}

  // The control id of the multiple choice's own "Open" button.
  static constexpr std::uint32_t kOpenButtonId = 5;

  std::int32_t OnFolderChange(platform::FileDialog& dialog) override;
  std::int32_t OnSelectionChange(platform::FileDialog& dialog, const platform::FileDialogSelection& selection) override;
  std::int32_t OnButtonClicked(platform::FileDialog& dialog, std::uint32_t controlId) override;

  // In mode 1 hides the dialog's OK button; in both keeps the dialog off the taskbar. The first failing
  // step's result code ends it.
  std::int32_t adjustWindow(platform::FileDialog& dialog);
  // Appends the folder view's items (or its folder, with nothing selected).
  void collectSelection(const platform::FileDialogSelection& selection);
  // Appends one path, converted, unless it is empty or already there.
  void addSelectedPath(const std::string& path);

  const std::vector<std::string>& selectedPaths() const { return selectedPaths_; }
  void clearSelection() { selectedPaths_.clear(); }
  std::int32_t mode() const { return mode_; }

 private:
  std::vector<std::string> selectedPaths_;
  bool windowAdjusted_ = false;
  const std::int32_t mode_;
};
