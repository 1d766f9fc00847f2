#pragma once
// The file dialogs of a Linux desktop, for people: each showing runs `zenity --file-selection`
// (with --directory for a folder choice, --multiple for several items) and waits for it.
//
// zenity shows no live selection, so its answer is replayed to the sink once it is given, as the
// events of a dialog on which the user chose those items: a folder change to the folder of the first
// item, a selection change with every item, and a press of the dialog's push button when one was
// added. Exit status 0 is a choice, 1 (Cancel, or the window closed) a cancel, anything else a failure.
//
// Limits: zenity cannot choose files and folders in one choice (a multiple choice picks files only),
// has no extra push buttons, cannot be raised or kept off the taskbar (those calls succeed and do
// nothing), and takes no owner window. close and endWindow from another thread end the zenity process
// (SIGTERM to its id, which stays ours until it is reaped).

#include <memory>
#include <string>

#include "platform/FileDialogBackend.h"

namespace platform {

class ZenityFileDialogBackend : public FileDialogBackend {
 public:
  // `program`: the zenity program's path.
  explicit ZenityFileDialogBackend(std::string program);

  FileDialogCreation createDialog() override;

  // The path of the first executable "zenity" on PATH; empty when there is none.
  static std::string findProgram();

 private:
  const std::string program_;
};

}  // namespace platform
