#pragma once
// The test form of the file dialogs: each dialog made replays the next showing of a script file
// (FileDialogScript.h), so that tests and scripted sessions drive the user library's dialogs without a
// desktop. The file is read each time a dialog is made, so it may be written between dialogs.
//
// The backend keeps a transcript of what the dialogs were asked and what they sent, one line per call
// in order, so that a test can see how its dialogs were driven:
//   createDialog, subscribe, setOptions 0x240, addPushButton 5 Open, show, hold, resultPath,
//   close 0x00000000, endWindow, bringToFront, hideOkButton, hideTaskbarButton, release (the dialog
//   object freed), and the events sent: OnFolderChange <folder>, OnSelectionChange <item count>,
//   OnButtonClicked <id>.
//
// A dialog's own calls other than show answer kDialogNoWindow while it is not shown.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileDialogBackend.h"

namespace platform {

class ScriptFileDialogBackend : public FileDialogBackend {
 public:
  explicit ScriptFileDialogBackend(std::string scriptPath);

  // Reads the script and gives the next of its showings to a new dialog. Fails when the file cannot
  // be read or is no script, when no showing is left, or when the showing says "fail": "create".
  FileDialogCreation createDialog() override;

  std::vector<std::string> transcript() const;

  class Transcript {
   public:
    void add(std::string line);
    std::vector<std::string> lines() const;

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };

 private:
  const std::string path_;
  const std::shared_ptr<Transcript> transcript_ = std::make_shared<Transcript>();
  std::mutex mutex_;
  std::size_t nextShowing_ = 0;
};

}  // namespace platform
