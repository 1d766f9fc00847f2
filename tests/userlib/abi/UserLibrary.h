#pragma once
// The built libTessarinUserLib.so as the user interface sees it: loaded with dlopen, called through
// the prototypes of userlib_abi.h, answering with the recording callbacks of UiRecorder.h.
//
// ABI(name) is the library's function `name`, looked up by its exported name; a test fails (the
// lookup throws) when the library does not export it.

#include "tests/userlib/support/UiRecorder.h"

namespace userlib_test {

class UserLibrary {
 public:
  // Loaded on first use and kept for the life of the test program.
  static UserLibrary& get();

  // The exported function, or null when the library does not export the name.
  void* symbol(const char* name) const;

  template <typename Function>
  Function* function(const char* name) const {
    return reinterpret_cast<Function*>(checkedSymbol(name));
  }

  // Registers the recording callbacks for every kind (replacing what was registered before).
  void registerRecorder() const;
  // Registers null for every callback, as if the user interface had registered none.
  void registerNothing() const;

 private:
  UserLibrary();
  void* checkedSymbol(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace userlib_test

#define ABI(name) (::userlib_test::UserLibrary::get().function<decltype(name)>(#name))
