#pragma once
// HostLibrary: libTessarinUserLib.so as the desktop user interface holds it. The stand-in host loads
// it from its own folder with dlopen and reaches it only through the prototypes of userlib_abi.h,
// found by their exported names; it registers the four callback sets first, as the user interface
// does.
//
// The callbacks: every exception callback records a Report (the kind as the user interface names it,
// the message and the parameter name, null where the library passed null) in the list of the thread
// that made the call, and hands it to the report sink; the string callback returns a strdup copy of
// the text, which takeText turns back into a string and frees. The wide-string callback is never
// called by the library; a call of it is recorded as a report of kind "WideString".

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "userlib_abi.h"

namespace userhost {

struct Report {
  std::string kind;
  std::optional<std::string> message;
  std::optional<std::string> parameter;
};

class HostLibrary {
 public:
  using ReportSink = std::function<void(const Report&)>;

  // Loads `path` (RTLD_NOW) and registers the callbacks; throws std::runtime_error with dlerror().
  HostLibrary(const std::string& path, ReportSink sink);
  ~HostLibrary();
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;

  // The exported function `name`; throws std::runtime_error when the library does not export it.
  template <typename Function>
  Function* function(const char* name) const {
    return reinterpret_cast<Function*>(symbol(name));
  }

  // The reports made on this thread since the last call, which empties the list.
  static std::vector<Report> takeReports();
  // The text of a string result (null stays null) and frees it.
  static std::optional<std::string> takeText(void* uiString);

 private:
  void* symbol(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace userhost

// CALL(library, name): the library's exported function `name`, typed by its prototype.
#define CALL(library, name) ((library).function<decltype(name)>(#name))
