#pragma once
// The user interface's side of the exported-function frame, for tests: callbacks that record every
// report of the exception callbacks, by the name of the kind they were registered for, and every text
// the string callback received. The string callback's result is the recorder's own copy of the text,
// which textOf reads back.

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "userlib_abi.h"

namespace userlib_test {

// One call of an exception callback.
struct Report {
  std::string kind;  // "Application", "ArgumentNull", ... as the user interface names them
  std::optional<std::string> message;
  std::optional<std::string> parameter;

  static Report application(std::string message) { return {"Application", std::move(message), std::nullopt}; }
  static Report argumentNull(std::string message) { return {"ArgumentNull", std::move(message), std::nullopt}; }
  static Report outOfRange(std::string parameter) { return {"ArgumentOutOfRange", std::nullopt, std::move(parameter)}; }
  static Report invalidRange() { return {"Argument", std::string("invalid range"), std::string()}; }

  bool operator==(const Report& other) const {
    return kind == other.kind && message == other.message && parameter == other.parameter;
  }
};
std::ostream& operator<<(std::ostream& out, const Report& report);

struct Recorder {
  std::vector<Report> reports;
  std::deque<std::string> strings;  // what the string callback received, in order

  void clear() {
    reports.clear();
    strings.clear();
  }
};
Recorder& recorder();

// The text of a string that an export returned ("<null>" for a null result).
std::string textOf(void* uiString);

// The recording callbacks, in the registration functions' order. The wide-string callback records a
// "WideString" report if it is ever called.
struct RecordingCallbacks {
  TessarinUiExceptionCallback exceptions[11];
  TessarinUiArgumentExceptionCallback argumentExceptions[3];
  TessarinUiStringCallback string;
  TessarinUiWStringCallback wideString;
};
const RecordingCallbacks& recordingCallbacks();

}  // namespace userlib_test
