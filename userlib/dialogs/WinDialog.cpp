/*
 * Runs the life of one dialog: create obtains the object and calls the subclass hooks, show blocks
 * and reads the result, cleanup releases everything. The dialog object is shared with other
 * threads through copies taken under mutex_, while the event sink is used without a lock and so
 * belongs to the showing thread.
 */
#include "userlib/dialogs/WinDialog.h"

#include <new>

#include "logging/Logger.h"

namespace {

constexpr std::int32_t kCancelledCodePart = 1223;

}  // namespace

WinDialog::WinDialog(std::shared_ptr<platform::FileDialogBackend> backend)
    : backend_(std::move(backend)), log_(logger::get_logger("WinDialog")) {}

// The qualified name states that this class's cleanup runs, as virtual dispatch no longer reaches
// a subclass during destruction. Running it after an earlier cleanup is harmless because both
// pointers are then empty.
WinDialog::~WinDialog() { WinDialog::cleanup(); }

bool WinDialog::create() {
  platform::FileDialogCreation made = backend_ ? backend_->createDialog() : platform::FileDialogCreation{};
  if (platform::dialogFailed(made.code) || !made.dialog) {
    log_->warning("could not make the file dialog: ", made.error.empty() ? "no dialog backend" : made.error);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileDialog_ = std::move(made.dialog);
  }
  // The dialog object is stored first because both hooks fetch it through fileDialog(). If a hook
  // fails, the object stays held until cleanup or the destructor.
  return !platform::dialogFailed(registerEventHandler()) && !platform::dialogFailed(configure());
}

std::int32_t WinDialog::subscribeEventHandler(std::int32_t mode) {
  const std::shared_ptr<platform::FileDialog> dialog = fileDialog();
  if (!dialog) return platform::kDialogFailed;
  try {
    eventHandler_ = std::make_shared<WinDialogEventHandler>(mode);
  } catch (const std::bad_alloc&) {
    return platform::kDialogOutOfMemory;
  }
  return dialog->subscribe(eventHandler_);
}

FileSelectResult WinDialog::show(std::uint32_t owner) {
  FileSelectResult result;
  const std::shared_ptr<platform::FileDialog> dialog = fileDialog();
  // A scope guard clears the flag on every way out, including an exception from the dialog or from
  // getSelectedPaths.
  struct OpenWhileShown {
    std::atomic<bool>& flag;
    explicit OpenWhileShown(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~OpenWhileShown() { flag = false; }
  } open(isOpen_);
  const std::int32_t shown = dialog ? dialog->show(owner) : platform::kDialogFailed;
  if (!platform::dialogFailed(shown)) {
    log_->debug("Selected files");
    result.fileList = getSelectedPaths();
    // Success is reported even when the list is empty, so callers cannot infer a cancel from an
    // empty list.
    result.dialogResult = 1;
  } else if ((static_cast<std::uint32_t>(shown) & 0xFFFFu) == kCancelledCodePart) {
    log_->debug("Canceled selecting files");
    result.dialogResult = 2;
  } else {
    log_->error("Error selecting files");
  }
  return result;
}

void WinDialog::cleanup() {
  if (eventHandler_) eventHandler_->clearSelection();
  eventHandler_.reset();
  // Declared outside the locked block so that this reference is dropped after mutex_ is released;
  // a concurrent close or bringToFront holding its own copy keeps the object alive until it
  // finishes.
  std::shared_ptr<platform::FileDialog> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(fileDialog_);
  }
}

bool WinDialog::isOpen() { return isOpen_; }

std::int32_t WinDialog::bringToFront() {
  const std::shared_ptr<platform::FileDialog> dialog = fileDialog();
  return dialog ? dialog->bringToFront() : platform::kDialogNoWindow;
}

std::int32_t WinDialog::close() {
  const std::shared_ptr<platform::FileDialog> dialog = fileDialog();
  return dialog ? dialog->endWindow() : platform::kDialogNoWindow;
}

std::shared_ptr<platform::FileDialog> WinDialog::fileDialog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileDialog_;
}
