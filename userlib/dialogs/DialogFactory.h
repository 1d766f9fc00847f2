#pragma once
// DialogFactory: what the desktop user interface uses to let the user choose the files and folders of
// a transfer. It prepares one dialog of a requested type, shows it modally and returns the chosen paths
// (UTF-8, "/" separators) as a FileSelectResult. One dialog at a time, each shown once:
//
// 1. initDialog(type) makes the type current and prepares a dialog of it, replacing any earlier one.
//    Type 1 is the multiple choice of files and folders (MultiselectDialog), 2 the folder choice
//    (FolderSelectDialog). Any other type: the info line "could not create file dialog of type: " +
//    its name ("undefined"), the type back at 0, no dialog, false. A dialog that cannot be made:
//    false, the type kept, no dialog.
// 2. showDialog(owner) shows it and returns only when it ends; without a prepared dialog the result is
//    an empty list with dialogResult 0. Afterwards there is no dialog and the type is 0, whatever
//    happened.
//
// Meanwhile isOpen, bringToFront and close may be called from any thread; without a dialog, isOpen is
// false and the other two do nothing. Result codes of the dialog's operations are not passed on.
// The user interface turns the result into the web page's reply and publishes the user's choice
// ("File selection result" or "Folder selection result"), which the transfer checks rely on. The reply
// goes out through ApiEventHandler::sendResponse, which has the checks record the choice it carries
// before the page gets it.
//
// The dialogs come from the backend of the settings (platform::FileDialogBackend::fromSettings), or
// from the one given. Lines go to the logger "DialogFactory".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/FileDialogBackend.h"
#include "portal/FileSelectResult.h"
#include "userlib/dialogs/WinDialog.h"

namespace logger {
class logger;
}

enum class DialogType : std::int32_t { multiselect = 1, folderSelect = 2 };

class DialogFactory {
 public:
  // The names of the dialog types 1 and 2 (also exported as constants).
  static constexpr const char* DIALOG_MULTISELECT_VALUE = "multiselect";
  static constexpr const char* DIALOG_FOLDERSELECT_VALUE = "folder-select";

  DialogFactory();
  explicit DialogFactory(std::shared_ptr<platform::FileDialogBackend> backend);
  virtual ~DialogFactory();
  DialogFactory(const DialogFactory&) = delete;
  DialogFactory& operator=(const DialogFactory&) = delete;

  bool initDialog(std::int32_t type);
  // `owner`: the user interface's window handle, as a 32-bit number.
  FileSelectResult showDialog(std::uint32_t owner);
  bool isOpen();
  void bringToFront();
  void close();
  // "multiselect", "folder-select", or "undefined" for any other type.
  std::string dialogTypeToString(std::int32_t type) const;
  std::int32_t getDialogType();
  // A new dialog of `type`, not yet made; empty (with the info line) for a type without one.
  std::shared_ptr<WinDialog> createDialog(std::int32_t type);

 private:
  std::shared_ptr<WinDialog> currentDialog();

  const std::shared_ptr<logger::logger> log_;
  const std::shared_ptr<platform::FileDialogBackend> backend_;
  const std::map<std::int32_t, std::string> typeNames_;
  std::mutex mutex_;  // guards the two below against the calls of other threads
  std::int32_t dialogType_ = 0;
  std::shared_ptr<WinDialog> dialog_;
};
