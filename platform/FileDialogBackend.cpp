/*
 * Chooses the dialog backend from the environment at each call: script, then zenity, then a
 * fallback that can only report an error. The caller therefore gets a backend object in every
 * case, and learns that no dialog is possible from createDialog.
 */
#include "platform/FileDialogBackend.h"

#include <cstdlib>

#include "platform/ScriptFileDialogBackend.h"
#include "platform/TestHooks.h"
#include "platform/ZenityFileDialogBackend.h"

namespace platform {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

class UnavailableFileDialogBackend : public FileDialogBackend {
 public:
  // Only the text is filled in: `code` keeps its default kDialogFailed and `dialog` stays null.
  FileDialogCreation createDialog() override {
    FileDialogCreation creation;
    creation.error = buildHasTestHooks() ? "no file dialog here: TESSARIN_FILE_DIALOG_SCRIPT is not set, and zenity is "
                                           "not on PATH or no display is set"
                                         : "no file dialog here: zenity is not on PATH or no display is set";
    return creation;
  }
};

}  // namespace

std::shared_ptr<FileDialogBackend> FileDialogBackend::fromSettings() {
  // The script answers every dialog: a test seam, read only where the test hooks are linked in.
  if (buildHasTestHooks() && isSet("TESSARIN_FILE_DIALOG_SCRIPT"))
    return std::make_shared<ScriptFileDialogBackend>(std::getenv("TESSARIN_FILE_DIALOG_SCRIPT"));
  if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) {
    std::string zenity = ZenityFileDialogBackend::findProgram();
    // An empty path falls through to the unavailable backend, just as a missing display does.
    if (!zenity.empty()) return std::make_shared<ZenityFileDialogBackend>(std::move(zenity));
  }
  return std::make_shared<UnavailableFileDialogBackend>();
}

}  // namespace platform
