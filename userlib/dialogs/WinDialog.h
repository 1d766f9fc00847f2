#pragma once
// One file-open dialog, shown once: the base of the multiple-choice and the folder dialog. It makes the
// desktop's dialog object through the file dialog backend (platform/FileDialogBackend.h), subscribes an
// event sink, sets its options, shows it modally and turns the outcome into a FileSelectResult.
//
// Outcomes of show: a choice gives the subclass's selected paths and 1 (debug line "Selected files");
// a cancel (result code part 1223) an empty list and 2 ("Canceled selecting files"); any other failure,
// and a dialog that was never made, an empty list and 0 (error line "Error selecting files"). Lines go
// to the logger "WinDialog".
//
// Threads: create, show and cleanup run on the user interface's thread; isOpen, bringToFront and close
// may come from any thread, also while show runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileDialogBackend.h"
#include "portal/FileSelectResult.h"
#include "userlib/dialogs/WinDialogEventHandler.h"

namespace logger {
class logger;
}

class WinDialog {
 public:
  explicit WinDialog(std::shared_ptr<platform::FileDialogBackend> backend);
  virtual ~WinDialog();
  WinDialog(const WinDialog&) = delete;
  WinDialog& operator=(const WinDialog&) = delete;

  // Makes the dialog object, then registerEventHandler, then configure, stopping at the first failure.
  // True when all three succeeded. A failure to make the object is logged with the backend's reason.
  bool create();

  virtual FileSelectResult show(std::uint32_t owner);
  // Releases the event sink (its selection emptied first) and the dialog object.
  virtual void cleanup();
  // True only while show runs.
  virtual bool isOpen();
  // The dialog's window to the foreground; a result code (kDialogNoWindow without a shown dialog).
  virtual std::int32_t bringToFront();
  // Ends the dialog's window as a cancel; a result code.
  virtual std::int32_t close();

 protected:
  virtual std::int32_t registerEventHandler() = 0;
  virtual std::int32_t configure() = 0;
  virtual std::vector<std::string> getSelectedPaths() = 0;

  // Makes the sink of `mode` and subscribes it to the dialog (kDialogOutOfMemory when it cannot be made).
  std::int32_t subscribeEventHandler(std::int32_t mode);
  // The dialog object; empty before create and after cleanup.
  std::shared_ptr<platform::FileDialog> fileDialog() const;
  const std::shared_ptr<WinDialogEventHandler>& eventHandler() const { return eventHandler_; }
  const std::shared_ptr<logger::logger>& log() const { return log_; }

 private:
  const std::shared_ptr<platform::FileDialogBackend> backend_;
  const std::shared_ptr<logger::logger> log_;
  mutable std::mutex mutex_;  // guards fileDialog_ against the calls of other threads
  std::shared_ptr<platform::FileDialog> fileDialog_;
  std::shared_ptr<WinDialogEventHandler> eventHandler_;
  std::atomic<bool> isOpen_{false};
};
