/*
 * Loads the user library once for the test program and finds its exported functions by name. ABI
 * goes through get() and checkedSymbol, so the two registration methods reach the library by the
 * same route as the tests, and whichever ran last decides which callbacks are registered. A failed
 * load or checked lookup ends in an exception, not in a call through null.
 */
#include "tests/userlib/abi/UserLibrary.h"

#include <stdexcept>
#include <string>

#include <dlfcn.h>

namespace userlib_test {

UserLibrary& UserLibrary::get() {
  static UserLibrary library;
  return library;
}

// RTLD_NOW binds all functions at load, so an unresolved one fails here with dlerror's text;
// RTLD_LOCAL keeps the library's symbols out of later loads.
UserLibrary::UserLibrary() : handle_(::dlopen(TESSARIN_USERLIB, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* error = ::dlerror();
    throw std::runtime_error(std::string("cannot load the user library: ") + (error ? error : "?"));
  }
}

void* UserLibrary::symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

void* UserLibrary::checkedSymbol(const char* name) const {
  void* found = symbol(name);
  if (found == nullptr) {
    throw std::runtime_error(std::string("the user library does not export ") + name);
  }
  return found;
}

void UserLibrary::registerRecorder() const {
  const RecordingCallbacks& c = recordingCallbacks();
  const auto* e = c.exceptions;
  ABI(SWIGRegisterExceptionCallbacks_TessarinUserLib)(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10]);
  const auto* a = c.argumentExceptions;
  ABI(SWIGRegisterExceptionArgumentCallbacks_TessarinUserLib)(a[0], a[1], a[2]);
  ABI(SWIGRegisterStringCallback_TessarinUserLib)(c.string);
  ABI(SWIGRegisterWStringCallback_TessarinUserLib)(c.wideString);
}

void UserLibrary::registerNothing() const {
  ABI(SWIGRegisterExceptionCallbacks_TessarinUserLib)
  (nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ABI(SWIGRegisterExceptionArgumentCallbacks_TessarinUserLib)(nullptr, nullptr, nullptr);
  ABI(SWIGRegisterStringCallback_TessarinUserLib)(nullptr);
  ABI(SWIGRegisterWStringCallback_TessarinUserLib)(nullptr);
}

}  // namespace userlib_test
