#pragma once
// HostScript: how the stand-in host answers the prompts of the library, read from the JSON file that
// TESSARIN_USER_HOST_SCRIPT names:
//
//   {"dialogs": true, "injection": "yes", "install": "yes"}
//
//   dialogs    true: the page's file and folder requests show the library's dialog (whose backend the
//              library chooses: TESSARIN_FILE_DIALOG_SCRIPT for the script form); false: each is
//              answered as cancelled without a dialog
//   injection  the answer to the injection warnings (user commands 2 and 3): "yes" or "no"
//   install    the answer to the install prompt (user command 22): "yes" or "cancel"
//
// Without the variable every prompt is cancelled: no dialog, "no", "cancel". A member left out keeps
// that answer. A file that cannot be read, is no JSON object, or holds another member or value throws
// std::runtime_error naming it.

#include <string>

namespace userhost {

struct HostScript {
  bool dialogs = false;
  std::string injection = "no";
  std::string install = "cancel";

  // The script of TESSARIN_USER_HOST_SCRIPT, or the cancelling one without it.
  static HostScript fromEnvironment();
  static HostScript parse(const std::string& text);
};

}  // namespace userhost
