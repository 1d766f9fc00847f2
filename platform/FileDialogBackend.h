#pragma once
// The file-open dialog of the desktop: the dialog object that the user library's file and folder
// dialogs drive, made by a backend, and the events it sends to the dialog's event sink.
//
// Results are 32-bit result codes as the dialogs pass them on: 0 or more is success, a negative value
// a failure (kDialogCancelled when the user cancelled).
//
// One dialog object is made for one showing: create it, subscribe the sink, set the options (and for
// a multiple choice the extra push button), then `show`, which returns when the dialog ends. While it
// runs, the backend calls the sink on the thread that called `show`. `close`, `endWindow` and
// `bringToFront` may be called from any thread. The sink receives the dialog with each event and holds
// no reference to it.
//
// Backends (fromSettings): "script", the test form, replays the file named by TESSARIN_FILE_DIALOG_SCRIPT
// (ScriptFileDialogBackend.h), only in a program or library with the test hooks
// (platform::buildHasTestHooks: never one a build ships, where the variable is not read); "zenity" runs the zenity program when it is installed and a display is
// there (ZenityFileDialogBackend.h). Without either, making a dialog fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Result codes.
inline constexpr std::int32_t kDialogOk = 0;
// A cancelled operation: its code part, the low 16 bits, is 1223.
inline constexpr std::int32_t kDialogCancelled = static_cast<std::int32_t>(0x800704C7u);
inline constexpr std::int32_t kDialogFailed = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t kDialogOutOfMemory = static_cast<std::int32_t>(0x8007000Eu);
// The dialog has no window (it is not being shown).
inline constexpr std::int32_t kDialogNoWindow = static_cast<std::int32_t>(0x80070578u);
inline constexpr bool dialogFailed(std::int32_t code) { return code < 0; }

// Dialog options, set as a whole.
inline constexpr std::uint32_t kDialogPickFolders = 0x20;
inline constexpr std::uint32_t kDialogFileSystemOnly = 0x40;
inline constexpr std::uint32_t kDialogMultipleItems = 0x200;

// The dialog's folder view at a selection change: the selected items (UTF-8 paths as the desktop
// writes them) and the folder shown.
struct FileDialogSelection {
  std::vector<std::string> items;
  std::string currentFolder;
};

class FileDialog;

// The event sink of a dialog.
class FileDialogEvents {
 public:
  virtual ~FileDialogEvents() = default;
  // The dialog shows another folder; the first call comes when its window has opened.
  virtual std::int32_t OnFolderChange(FileDialog& dialog) = 0;
  virtual std::int32_t OnSelectionChange(FileDialog& dialog, const FileDialogSelection& selection) = 0;
  // A push button added with addPushButton was pressed.
  virtual std::int32_t OnButtonClicked(FileDialog& dialog, std::uint32_t controlId) = 0;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;

  // The sink stays subscribed until the dialog object is released.
  virtual std::int32_t subscribe(std::shared_ptr<FileDialogEvents> events) = 0;
  virtual std::int32_t setOptions(std::uint32_t options) = 0;
  virtual std::int32_t addPushButton(std::uint32_t controlId, const std::string& label) = 0;

  // Shows the dialog modally and returns when it ends: kDialogOk after a choice, kDialogCancelled, or
  // another failure. `owner` is the user interface's window (unused where windows have no owner).
  virtual std::int32_t show(std::uint32_t owner) = 0;
  // Ends the shown dialog: `show` returns `result`. kDialogNoWindow when it is not shown.
  virtual std::int32_t close(std::int32_t result) = 0;
  // Ends the shown dialog's window, as the user closing it: `show` returns kDialogCancelled.
  virtual std::int32_t endWindow() = 0;
  virtual std::int32_t bringToFront() = 0;
  // The standard OK button is not shown, so that only the dialog's own push button ends a choice.
  virtual std::int32_t hideOkButton() = 0;
  // The dialog's window gets no taskbar button of its own.
  virtual std::int32_t hideTaskbarButton() = 0;

  // The chosen item's path after a choice; empty when there is none.
  virtual std::optional<std::string> resultPath() = 0;
};

// A new dialog object, or the failure code with a text that says why.
struct FileDialogCreation {
  std::int32_t code = kDialogFailed;
  std::shared_ptr<FileDialog> dialog;
  std::string error;
};

class FileDialogBackend {
 public:
  virtual ~FileDialogBackend() = default;
  virtual FileDialogCreation createDialog() = 0;

  // With the test hooks, the script backend when TESSARIN_FILE_DIALOG_SCRIPT names a file; else zenity when the program is
  // on PATH and DISPLAY or WAYLAND_DISPLAY is set; else a backend whose every dialog fails to be made.
  static std::shared_ptr<FileDialogBackend> fromSettings();
};

}  // namespace platform
