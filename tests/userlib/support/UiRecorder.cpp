/*
 * Provides callbacks that store what they receive in one shared recorder, which tests read and
 * clear. Exception callbacks add a report with kind, message and parameter; the string callback
 * keeps a copy of the text and hands back a pointer to it. Callbacks are plain functions without
 * state, so they all reach the recorder through recorder().
 */
#include "tests/userlib/support/UiRecorder.h"

namespace userlib_test {
namespace {

// Indexed by the template argument of onException, so the order has to match the slots filled in
// recordingCallbacks.
const char* const kExceptionKinds[] = {"Application", "Arithmetic",       "DivideByZero", "IndexOutOfRange",
                                       "InvalidCast", "InvalidOperation", "IO",           "NullReference",
                                       "OutOfMemory", "Overflow",         "System"};
const char* const kArgumentKinds[] = {"Argument", "ArgumentNull", "ArgumentOutOfRange"};

// Keeps a null pointer distinct from an empty text in the comparison of reports.
std::optional<std::string> textOrNull(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// The kind is a template argument because a plain function pointer can carry no data: each
// instance is a separate function with its own name from the table.
template <int Kind>
void onException(const char* message) {
  recorder().reports.push_back({kExceptionKinds[Kind], textOrNull(message), std::nullopt});
}

template <int Kind>
void onArgumentException(const char* message, const char* parameter) {
  recorder().reports.push_back({kArgumentKinds[Kind], textOrNull(message), textOrNull(parameter)});
}

// The result points into the recorder's own copy, so it must be read before the strings are
// cleared.
void* onString(const char* text) {
  recorder().strings.emplace_back(text);
  return const_cast<char*>(recorder().strings.back().c_str());
}

// Recorded as a report, so an unexpected wide string fails any test that expects no reports.
void* onWideString(const char16_t*) {
  recorder().reports.push_back({"WideString", std::nullopt, std::nullopt});
  return nullptr;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Report& report) {
  out << report.kind << "(" << (report.message ? '"' + *report.message + '"' : std::string("null")) << ", "
      << (report.parameter ? '"' + *report.parameter + '"' : std::string("null")) << ")";
  return out;
}

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// Returns a copy that outlives a clearing of the recorder, and turns null into a visible marker
// instead of constructing a string from it.
std::string textOf(void* uiString) {
  return uiString ? std::string(static_cast<const char*>(uiString)) : std::string("<null>");
}

const RecordingCallbacks& recordingCallbacks() {
  static const RecordingCallbacks callbacks = {
      {onException<0>, onException<1>, onException<2>, onException<3>, onException<4>, onException<5>,
       onException<6>, onException<7>, onException<8>, onException<9>, onException<10>},
      {onArgumentException<0>, onArgumentException<1>, onArgumentException<2>},
      onString,
      onWideString};
  return callbacks;
}

}  // namespace userlib_test
