#pragma once
// Whether this program carries the test hooks: program names taken from TESSARIN_PROGRAM_NAMES, the
// user process's skipped file check (setByPassInjection), the file dialogs answered by the script that
// TESSARIN_FILE_DIALOG_SCRIPT names, the message boxes copied into the file TESSARIN_MESSAGEBOX_LOG names. No build option switches them on: the answer
// here is false, and only the test hooks' object (tests/hooks/, the target tessarin_test_hooks) answers
// true, which the test programs and the tests' own variants of the programs link. Every program and
// library that a build ships or installs leaves it out, whatever the test switch says.

namespace platform {

bool buildHasTestHooks();

}  // namespace platform
