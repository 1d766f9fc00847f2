#pragma once
// The frame of the user library's exported functions: the process-wide table of the user interface's
// callbacks, and the reports that every generated wrapper makes through it.
//
// The user interface registers its callbacks once, before any other call (the four
// SWIGRegister*_TessarinUserLib functions of userlib_abi.h); a later registration replaces the earlier
// one for all following calls. The entries are atomics, so a registration racing a call is still
// well defined, and reading them takes no lock.
//
// Guarantees:
// - Every report calls at most one callback: the one registered for its kind. A callback that was
//   never registered (or registered as null) is skipped; the caller still returns its neutral result.
// - An exception kind outside 0..10 reports as Application, an argument kind outside 0..2 as Argument.
// - toUiString hands the callback the text's UTF-8 bytes, valid only during that call, and returns the
//   callback's result unchanged; without a string callback it returns null.
// - Nothing here throws.

#include <stdexcept>
#include <string>

namespace userlib {

// The exceptions the user interface raises, in registration order. The library raises only Application.
enum class UiExceptionKind : int {
  Application = 0,
  Arithmetic = 1,
  DivideByZero = 2,
  IndexOutOfRange = 3,
  InvalidCast = 4,
  InvalidOperation = 5,
  IO = 6,
  NullReference = 7,
  OutOfMemory = 8,
  Overflow = 9,
  System = 10,
};

enum class UiArgumentExceptionKind : int {
  Argument = 0,
  ArgumentNull = 1,
  ArgumentOutOfRange = 2,
};

void setPendingException(UiExceptionKind kind, const char* message) noexcept;
void setPendingArgumentException(UiArgumentExceptionKind kind, const char* message,
                                 const char* parameterName) noexcept;

// The user interface's string for `text` (a null text is passed as the empty text).
void* toUiString(const char* text) noexcept;
void* toUiString(const std::string& text) noexcept;

// The reports of the generated wrappers.
// A null argument: ArgumentNull with the fixed message and no parameter name.
void reportNullArgument(const char* message) noexcept;
// A container operation's refusals: std::out_of_range becomes ArgumentOutOfRange with no message and
// the exception's text as the parameter name; std::invalid_argument becomes Argument with the text as
// the message and the empty text as the parameter name.
void reportContainerOutOfRange(const std::out_of_range& error) noexcept;
void reportContainerInvalidArgument(const std::invalid_argument& error) noexcept;
// Any other failure: Application with the exception's text.
void reportException(const std::exception& error) noexcept;

// The handle of a library object, for results that hand out an object (owned or borrowed). The
// template argument names the exported class the handle designates, so a derived object is first
// converted to that class. A temporary has no handle: it would be gone when the caller uses it.
template <typename T>
void* handleOf(const T* object) noexcept {
  return const_cast<void*>(static_cast<const void*>(object));
}
template <typename T>
void* handleOf(const T& object) noexcept {
  return handleOf<T>(&object);
}
template <typename T>
void* handleOf(const T&& object) = delete;

}  // namespace userlib
