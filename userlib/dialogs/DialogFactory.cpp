/*
 * Prepares one dialog at a time and hands it to whichever call needs it. A request travels from
 * initDialog through createDialog and WinDialog::create into dialog_, which showDialog later
 * consumes. Callers reach that dialog through currentDialog, which copies the shared pointer under
 * mutex_, so the slow or modal work runs without the lock and the object outlives a concurrent
 * reset.
 */
#include "userlib/dialogs/DialogFactory.h"

#include "logging/Logger.h"
#include "userlib/dialogs/FolderSelectDialog.h"
#include "userlib/dialogs/MultiselectDialog.h"

DialogFactory::DialogFactory() : DialogFactory(platform::FileDialogBackend::fromSettings()) {}

DialogFactory::DialogFactory(std::shared_ptr<platform::FileDialogBackend> backend)
    : log_(logger::get_logger("DialogFactory")),
      backend_(std::move(backend)),
      typeNames_{{static_cast<std::int32_t>(DialogType::multiselect), DIALOG_MULTISELECT_VALUE},
                 {static_cast<std::int32_t>(DialogType::folderSelect), DIALOG_FOLDERSELECT_VALUE}} {}

DialogFactory::~DialogFactory() = default;

bool DialogFactory::initDialog(std::int32_t type) {
  std::shared_ptr<WinDialog> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialogType_ = type;
    // Only the pointer moves under the lock; the old dialog is destroyed after it is released, so
    // its teardown never runs while mutex_ is held.
    replaced.swap(dialog_);
  }
  replaced.reset();  // the earlier dialog's objects go before the new ones are made
  std::shared_ptr<WinDialog> dialog = createDialog(type);
  if (!dialog) {
    std::lock_guard<std::mutex> lock(mutex_);
    dialogType_ = 0;
    return false;
  }
  // dialog_ is still empty here, so a following showDialog returns the default result and puts the
  // type back to 0.
  if (!dialog->create()) return false;  // not usable: released here, the type stays
  std::lock_guard<std::mutex> lock(mutex_);
  dialog_ = std::move(dialog);
  return true;
}

FileSelectResult DialogFactory::showDialog(std::uint32_t owner) {
  FileSelectResult result;
  if (const std::shared_ptr<WinDialog> dialog = currentDialog()) {
    // mutex_ must stay free during this modal call, otherwise isOpen, bringToFront and close from
    // another thread would block until the dialog ended.
    result = dialog->show(owner);
    dialog->cleanup();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  dialog_.reset();
  dialogType_ = 0;
  return result;
}

bool DialogFactory::isOpen() {
  const std::shared_ptr<WinDialog> dialog = currentDialog();
  return dialog && dialog->isOpen();
}

void DialogFactory::bringToFront() {
  if (const std::shared_ptr<WinDialog> dialog = currentDialog()) dialog->bringToFront();
}

void DialogFactory::close() {
  if (const std::shared_ptr<WinDialog> dialog = currentDialog()) dialog->close();
}

std::string DialogFactory::dialogTypeToString(std::int32_t type) const {
  const auto name = typeNames_.find(type);
  return name == typeNames_.end() ? "undefined" : name->second;
}

std::int32_t DialogFactory::getDialogType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialogType_;
}

std::shared_ptr<WinDialog> DialogFactory::createDialog(std::int32_t type) {
  switch (static_cast<DialogType>(type)) {
    case DialogType::multiselect:
      return std::make_shared<MultiselectDialog>(backend_);
    case DialogType::folderSelect:
      return std::make_shared<FolderSelectDialog>(backend_);
  }
  // Reached by values outside the enumeration, for example 3, since the cast from an integer
  // checks nothing.
  log_->info("could not create file dialog of type: ", dialogTypeToString(type));
  return nullptr;
}

std::shared_ptr<WinDialog> DialogFactory::currentDialog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialog_;
}
