/*
 * Keeps one process-wide table of callbacks and turns failures and texts into calls through it.
 * Three of the C functions at the end fill the table; each report picks one entry by its kind,
 * loads it once and calls it if it is set. The helpers for null arguments, container refusals and
 * other exceptions only choose a kind and arrange the texts, then go through the two setPending
 * functions.
 */
#include "userlib/exports/ExportFrame.h"

#include <atomic>
#include <cstddef>

#include "userlib_abi.h"

namespace userlib {
namespace {

// Must match the number of values in UiExceptionKind, because a kind is used directly as an index.
// A new kind needs a larger count here and a new registration parameter at the same position.
constexpr std::size_t kExceptionKinds = 11;
constexpr std::size_t kArgumentExceptionKinds = 3;

// All entries are empty at load; only the registration functions write them.
struct UiCallbackTable {
  std::atomic<TessarinUiExceptionCallback> exceptions[kExceptionKinds]{};
  std::atomic<TessarinUiArgumentExceptionCallback> argumentExceptions[kArgumentExceptionKinds]{};
  std::atomic<TessarinUiStringCallback> string{nullptr};
};

// Constant-initialised (no constructor runs at load), so a call from another library's static
// constructor already finds the empty table.
UiCallbackTable callbacks;

}  // namespace

void setPendingException(UiExceptionKind kind, const char* message) noexcept {
  auto index = static_cast<std::size_t>(kind);
  // The cast to an unsigned type turns a negative kind into a huge number, so this one comparison
  // covers both ends: -1 and 11 both become index 0.
  if (index >= kExceptionKinds) {
    index = static_cast<std::size_t>(UiExceptionKind::Application);
  }
  // Loaded once into a local, so the pointer tested is the pointer called even if a registration
  // replaces the entry in between. The acquire pairs with the release store of the registration.
  if (auto callback = callbacks.exceptions[index].load(std::memory_order_acquire)) {
    callback(message);
  }
}

void setPendingArgumentException(UiArgumentExceptionKind kind, const char* message,
                                 const char* parameterName) noexcept {
  auto index = static_cast<std::size_t>(kind);
  if (index >= kArgumentExceptionKinds) {
    index = static_cast<std::size_t>(UiArgumentExceptionKind::Argument);
  }
  if (auto callback = callbacks.argumentExceptions[index].load(std::memory_order_acquire)) {
    callback(message, parameterName);
  }
}

void* toUiString(const char* text) noexcept {
  auto callback = callbacks.string.load(std::memory_order_acquire);
  return callback ? callback(text ? text : "") : nullptr;
}

void* toUiString(const std::string& text) noexcept {
  return toUiString(text.c_str());
}

void reportNullArgument(const char* message) noexcept {
  setPendingArgumentException(UiArgumentExceptionKind::ArgumentNull, message, nullptr);
}

void reportContainerOutOfRange(const std::out_of_range& error) noexcept {
  // The text takes the parameter-name place: "key not found" from the string map arrives as
  // parameterName, with a null message.
  setPendingArgumentException(UiArgumentExceptionKind::ArgumentOutOfRange, nullptr, error.what());
}

void reportContainerInvalidArgument(const std::invalid_argument& error) noexcept {
  setPendingArgumentException(UiArgumentExceptionKind::Argument, error.what(), "");
}

void reportException(const std::exception& error) noexcept {
  setPendingException(UiExceptionKind::Application, error.what());
}

}  // namespace userlib

extern "C" {

void SWIGRegisterExceptionCallbacks_TessarinUserLib(
    TessarinUiExceptionCallback application, TessarinUiExceptionCallback arithmetic,
    TessarinUiExceptionCallback divideByZero, TessarinUiExceptionCallback indexOutOfRange,
    TessarinUiExceptionCallback invalidCast, TessarinUiExceptionCallback invalidOperation,
    TessarinUiExceptionCallback io, TessarinUiExceptionCallback nullReference,
    TessarinUiExceptionCallback outOfMemory, TessarinUiExceptionCallback overflow,
    TessarinUiExceptionCallback system) TESSARIN_UI_NOEXCEPT {
  // The order of this list ties a parameter to its kind, since entry i is stored at index i:
  // divideByZero stands third and so must match DivideByZero = 2.
  const TessarinUiExceptionCallback given[userlib::kExceptionKinds] = {
      application, arithmetic, divideByZero, indexOutOfRange, invalidCast,  invalidOperation,
      io,          nullReference, outOfMemory, overflow,     system};
  // Entries are replaced one at a time, not as a set, so a report made during a later registration
  // may meet an old or a new callback. A null pointer clears its entry.
  for (std::size_t i = 0; i < userlib::kExceptionKinds; ++i) {
    userlib::callbacks.exceptions[i].store(given[i], std::memory_order_release);
  }
}

void SWIGRegisterExceptionArgumentCallbacks_TessarinUserLib(
    TessarinUiArgumentExceptionCallback argument, TessarinUiArgumentExceptionCallback argumentNull,
    TessarinUiArgumentExceptionCallback argumentOutOfRange) TESSARIN_UI_NOEXCEPT {
  const TessarinUiArgumentExceptionCallback given[userlib::kArgumentExceptionKinds] = {
      argument, argumentNull, argumentOutOfRange};
  for (std::size_t i = 0; i < userlib::kArgumentExceptionKinds; ++i) {
    userlib::callbacks.argumentExceptions[i].store(given[i], std::memory_order_release);
  }
}

void SWIGRegisterStringCallback_TessarinUserLib(TessarinUiStringCallback callback) TESSARIN_UI_NOEXCEPT {
  userlib::callbacks.string.store(callback, std::memory_order_release);
}

// No export returns wide text, so the wide-string callback is accepted and not kept.
void SWIGRegisterWStringCallback_TessarinUserLib(TessarinUiWStringCallback) TESSARIN_UI_NOEXCEPT {}

}  // extern "C"
