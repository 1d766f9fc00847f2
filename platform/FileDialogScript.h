#pragma once
// The script that the script backend of the file dialogs replays (ScriptFileDialogBackend.h): what
// happens at each showing of a dialog, one showing per dialog made, in order.
//
//   {"showings": [
//     {"steps": [{"folder": "C:\\Users"}, {"select": ["C:\\Users\\a", "C:\\Users\\b"]},
//                {"button": 5}, {"hold": true}, {"end": "cancel"}],
//      "chosen": "C:\\Users\\a",
//      "fail": "options"},
//     ...]}
//
// Steps, each an object of one member, run in order while the dialog is shown:
//   folder  the dialog shows this folder: a folder change for the sink;
//   select  a selection change with these items (none: nothing is selected);
//   button  the push button of this control id is pressed;
//   hold    the dialog stays open until it is closed (close or endWindow, from any thread);
//   end     the showing ends with "ok", "cancel", "fail" or a result code (a 32-bit number, signed or
//           not).
// A showing whose steps run out before it is ended fails. "chosen" is the dialog's chosen item after a
// choice (none: no item). "fail" makes one step of the dialog's making fail: "create", "subscribe",
// "options" or "button" (adding the push button).
//
// Nothing unknown is taken: another member, step or value is an error that names where it is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FileDialogStep {
  enum class Kind { folder, select, button, hold, end };
  Kind kind = Kind::end;
  std::string folder;              // folder
  std::vector<std::string> items;  // select
  std::uint32_t controlId = 0;     // button
  std::int32_t result = 0;         // end
};

struct FileDialogShowing {
  std::vector<FileDialogStep> steps;
  std::optional<std::string> chosen;
  std::string fail;  // "", "create", "subscribe", "options" or "button"
};

// Reads a script's text into `showings`. Returns "" or the fault ("showing 1, step 2: ..."), leaving
// `showings` empty. Never throws.
std::string parseFileDialogScript(const std::string& text, std::vector<FileDialogShowing>& showings);

}  // namespace platform
