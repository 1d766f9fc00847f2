/*
 * Loads the shared library, finds its exports by name and collects the exceptions it reports
 * through callbacks. The callbacks are plain functions without a context argument, so the sink is
 * process-wide and the pending reports are kept per thread. A caller makes a library call and then
 * takes the reports on that same thread; reports not taken stay there until the next taking.
 */
#include "userhost/HostLibrary.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <dlfcn.h>

namespace userhost {
namespace {

// Constructing another HostLibrary replaces this one sink.
HostLibrary::ReportSink& reportSink() {
  static HostLibrary::ReportSink sink;
  return sink;
}

thread_local std::vector<Report> threadReports;

std::optional<std::string> textOrNull(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

void record(Report report) {
  // The sink comes first because the next line moves the report away.
  if (reportSink()) reportSink()(report);
  threadReports.push_back(std::move(report));
}

constexpr const char* kExceptionKinds[] = {"Application", "Arithmetic", "DivideByZero", "IndexOutOfRange",
                                           "InvalidCast", "InvalidOperation", "IO", "NullReference",
                                           "OutOfMemory", "Overflow", "System"};
constexpr const char* kArgumentKinds[] = {"Argument", "ArgumentNull", "ArgumentOutOfRange"};

// The callback receives no kind, so each instance carries its index into the table:
// exceptionCallback<2> records "DivideByZero". The table and the registration below must keep the
// same order.
template <int Kind>
void exceptionCallback(const char* message) {
  record({kExceptionKinds[Kind], textOrNull(message), std::nullopt});
}

template <int Kind>
void argumentCallback(const char* message, const char* parameter) {
  record({kArgumentKinds[Kind], textOrNull(message), textOrNull(parameter)});
}

// A null text becomes an empty string. strdup allocates with malloc, which matches the free in
// takeText.
void* stringCallback(const char* text) { return ::strdup(text ? text : ""); }

void* wideStringCallback(const char16_t*) {
  record({"WideString", std::nullopt, std::nullopt});
  return nullptr;
}

}  // namespace

HostLibrary::HostLibrary(const std::string& path, ReportSink sink) {
  reportSink() = std::move(sink);
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the user library: ") + ::dlerror());
  CALL(*this, SWIGRegisterExceptionCallbacks_TessarinUserLib)
  (exceptionCallback<0>, exceptionCallback<1>, exceptionCallback<2>, exceptionCallback<3>, exceptionCallback<4>,
   exceptionCallback<5>, exceptionCallback<6>, exceptionCallback<7>, exceptionCallback<8>, exceptionCallback<9>,
   exceptionCallback<10>);
  CALL(*this, SWIGRegisterExceptionArgumentCallbacks_TessarinUserLib)
  (argumentCallback<0>, argumentCallback<1>, argumentCallback<2>);
  CALL(*this, SWIGRegisterStringCallback_TessarinUserLib)(stringCallback);
  CALL(*this, SWIGRegisterWStringCallback_TessarinUserLib)(wideStringCallback);
}

// The library stays loaded: its threads and static objects may outlive this object until exit.
HostLibrary::~HostLibrary() = default;

void* HostLibrary::symbol(const char* name) const {
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) throw std::runtime_error(std::string("the user library does not export ") + name);
  return found;
}

std::vector<Report> HostLibrary::takeReports() {
  std::vector<Report> taken;
  taken.swap(threadReports);
  return taken;
}

std::optional<std::string> HostLibrary::takeText(void* uiString) {
  if (uiString == nullptr) return std::nullopt;
  std::string text(static_cast<const char*>(uiString));
  std::free(uiString);
  return text;
}

}  // namespace userhost
