#pragma once
// The dialog that chooses several files and folders at once. Its own push button "Open" ends the
// choice (the standard OK button is hidden), and the selection its event sink last collected is the
// result; the dialog's own result items are not read.

#include "userlib/dialogs/WinDialog.h"

class MultiselectDialog : public WinDialog {
 public:
  using WinDialog::WinDialog;

  // Several items, file-system items only.
  static constexpr std::uint32_t kOptions = platform::kDialogMultipleItems | platform::kDialogFileSystemOnly;

 protected:
  std::int32_t registerEventHandler() override;
  // The options, then the push button "Open" (control id 5).
  std::int32_t configure() override;
  std::vector<std::string> getSelectedPaths() override;
};
