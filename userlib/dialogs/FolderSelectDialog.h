#pragma once
// The dialog that chooses one folder; its result is the dialog's own chosen folder.

#include "userlib/dialogs/WinDialog.h"

class FolderSelectDialog : public WinDialog {
 public:
  using WinDialog::WinDialog;

  // Folders, file-system items only.
  static constexpr std::uint32_t kOptions = platform::kDialogPickFolders | platform::kDialogFileSystemOnly;

 protected:
  std::int32_t registerEventHandler() override;
  std::int32_t configure() override;
  // The chosen folder, "\" turned into "/" (debug line "Folder selection result: " + the path); empty
  // without a chosen item.
  std::vector<std::string> getSelectedPaths() override;
};
