/*
 * Runs one proxy script in a fresh Duktape heap and returns its answer as text. runProxyScript
 * keeps a HeapBudget on its own stack and hands its address to the engine as the heap's user data;
 * the allocator callbacks, the native helpers and the time-out check reach the limits and lookups
 * through that pointer, so the budget must outlive the heap. Inside duk_safe_call, runProtected
 * installs the helpers, runs the script and calls FindProxyForURL. Failures become C++ exceptions
 * only after the engine has returned.
 */
#include "platform/ProxyScript.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <duktape.h>

namespace platform {

namespace {

// The PAC helpers that need no system service, written in the script language itself.
const char* const pacHelpers = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(text, pattern) {
  var re = String(pattern).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(text));
}
function __pacIpv4(text) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
  if (!m) return null;
  var value = 0;
  for (var i = 1; i <= 4; i++) { var b = Number(m[i]); if (b > 255) return null; value = value * 256 + b; }
  return value;
}
function isInNet(host, pattern, mask) {
  var address = __pacIpv4(host);
  if (address === null) { var resolved = dnsResolve(host); if (resolved === null) return false; address = __pacIpv4(resolved); }
  var net = __pacIpv4(pattern), bits = __pacIpv4(mask);
  if (address === null || net === null || bits === null) return false;
  return ((address & bits) >>> 0) === ((net & bits) >>> 0);
}
function __pacGmt(args) { return args.length > 0 && args[args.length - 1] === 'GMT'; }
function __pacNow(gmt) {
  var d = new Date();
  return gmt ? { day: d.getUTCDay(), date: d.getUTCDate(), month: d.getUTCMonth(), year: d.getUTCFullYear(),
                 hour: d.getUTCHours(), min: d.getUTCMinutes(), sec: d.getUTCSeconds() }
             : { day: d.getDay(), date: d.getDate(), month: d.getMonth(), year: d.getFullYear(),
                 hour: d.getHours(), min: d.getMinutes(), sec: d.getSeconds() };
}
function __pacInRange(value, low, high) { return low <= high ? value >= low && value <= high : value >= low || value <= high; }
function weekdayRange() {
  var args = Array.prototype.slice.call(arguments), gmt = __pacGmt(args);
  if (gmt) args.pop();
  var days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var low = days.indexOf(args[0]), high = args.length > 1 ? days.indexOf(args[1]) : low;
  if (low < 0 || high < 0) return false;
  return __pacInRange(__pacNow(gmt).day, low, high);
}
function dateRange() {
  var args = Array.prototype.slice.call(arguments), gmt = __pacGmt(args);
  if (gmt) args.pop();
  var months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  var now = __pacNow(gmt);
  // Each argument is a day of the month (1-31), a month name or a year; the first half of the
  // arguments is the start of the range, the second half its end.
  function part(a) {
    if (typeof a === 'string') return { kind: 'month', value: months.indexOf(a) };
    return a > 31 ? { kind: 'year', value: a } : { kind: 'date', value: a };
  }
  function key(parts) {
    var k = 0;
    for (var i = 0; i < parts.length; i++) {
      var p = parts[i];
      if (p.kind === 'year') k += p.value * 10000;
      if (p.kind === 'month') k += (p.value + 1) * 100;
      if (p.kind === 'date') k += p.value;
    }
    return k;
  }
  var parts = args.map(part), half = parts.length === 1 ? 1 : parts.length / 2;
  if (half !== Math.floor(half)) return false;
  var start = parts.slice(0, half), end = parts.length === 1 ? start : parts.slice(half);
  var current = start.map(function (p) {
    return { kind: p.kind, value: p.kind === 'year' ? now.year : p.kind === 'month' ? now.month : now.date };
  });
  return __pacInRange(key(current), key(start), key(end));
}
function timeRange() {
  var args = Array.prototype.slice.call(arguments), gmt = __pacGmt(args);
  if (gmt) args.pop();
  var now = __pacNow(gmt), t = now.hour * 3600 + now.min * 60 + now.sec;
  function within(value, low, high) { return low <= high ? value >= low && value < high : value >= low || value < high; }
  if (args.length === 1) return now.hour === args[0];
  if (args.length === 2) return within(now.hour, args[0], args[1]);
  if (args.length === 4) return within(t, args[0] * 3600 + args[1] * 60, args[2] * 3600 + args[3] * 60);
  if (args.length === 6) return within(t, args[0] * 3600 + args[1] * 60 + args[2], args[3] * 3600 + args[4] * 60 + args[5]);
  return false;
}
function alert(message) {}
)JS";

// What the engine's callbacks see of one run (the heap's user data): the heap's size, each block
// preceded by its size so that the total stays within the limit; the deadline; the lookups.
struct HeapBudget {
  // The sum of the sizes the engine asked for, headers not counted. It stays at or below
  // maxHeapBytes, so the subtractions in the allocators cannot wrap.
  std::size_t used = 0;
  // On the steady clock, so that setting the system time neither shortens nor lengthens a run.
  std::chrono::steady_clock::time_point deadline;
  // Borrowed from the caller of runProxyScript for the length of the run.
  const ProxyScriptServices* services = nullptr;

  bool pastDeadline() const { return std::chrono::steady_clock::now() >= deadline; }
};
// As large as the strictest alignment, so the address after the header is as well aligned as the
// one malloc returned.
constexpr std::size_t headerBytes = alignof(std::max_align_t);

void* budgetAlloc(void* udata, duk_size_t size) {
  auto* budget = static_cast<HeapBudget*>(udata);
  if (size == 0) return nullptr;
  // Compares with the room left instead of adding to `used`, which a huge size could wrap; it also
  // keeps size + headerBytes in range. With 60 MiB used of 64, a request for 4 MiB passes and one
  // for 5 MiB is refused. The engine takes null as out of memory.
  if (size > maxHeapBytes - budget->used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + headerBytes));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  budget->used += size;
  return block + headerBytes;
}

void budgetFree(void* udata, void* pointer) {
  if (!pointer) return;
  // The engine holds the address after the header; free needs the one malloc gave, and the size
  // stored there goes back to the budget.
  auto* block = static_cast<unsigned char*>(pointer) - headerBytes;
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  static_cast<HeapBudget*>(udata)->used -= size;
  std::free(block);
}

// Follows the contract of realloc: a null pointer allocates, size zero frees, and after a failure
// the old block stays valid and counted.
void* budgetRealloc(void* udata, void* pointer, duk_size_t size) {
  if (!pointer) return budgetAlloc(udata, size);
  if (size == 0) {
    budgetFree(udata, pointer);
    return nullptr;
  }
  auto* budget = static_cast<HeapBudget*>(udata);
  auto* block = static_cast<unsigned char*>(pointer) - headerBytes;
  std::size_t old;
  std::memcpy(&old, block, sizeof old);
  // Only the growth has to fit: from 100 to 160 bytes needs 60 bytes of room, and shrinking is not
  // checked against the limit.
  if (size > old && size - old > maxHeapBytes - budget->used) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + headerBytes));
  if (!grown) return nullptr;
  // realloc carried the old header along, so the new size must be stored or a later free would
  // give back the wrong amount.
  std::memcpy(grown, &size, sizeof size);
  budget->used = budget->used - old + size;
  return grown + headerBytes;
}

// Errors outside a protected call; every call into the engine below is protected, so this is a bug.
void fatalError(void*, const char* message) {
  std::fprintf(stderr, "proxy script engine: fatal error: %s\n", message ? message : "");
  // Duktape requires that its fatal handler does not return.
  std::abort();
}

// The native helpers leave the engine (which unwinds with longjmp) only through its own calls, and
// call them only while no C++ object with a destructor is alive in their frame.
constexpr std::size_t addressBytes = INET_ADDRSTRLEN;

// The user data given to duk_create_heap comes back with the memory functions, which spares a
// global variable and keeps runs apart.
const ProxyScriptServices& servicesOf(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return *static_cast<const HeapBudget*>(functions.udata)->services;
}

// Nothing may unwind through the engine's frames: a throwing lookup finds nothing.
bool resolveInto(const ProxyScriptServices& services, const char* host, char (&out)[addressBytes]) noexcept {
  try {
    std::string address = services.resolve(host);
    if (address.empty() || address.size() >= addressBytes) return false;
    std::memcpy(out, address.c_str(), address.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

duk_ret_t nativeDnsResolve(duk_context* ctx) {
  // The coercion may run the argument's own toString and throw, so it comes first, while the frame
  // holds nothing that needs a destructor. The text belongs to the engine and stays valid while
  // the value is on the stack.
  const char* host = duk_to_string(ctx, 0);
  // A plain array, because duk_push_string can leave by longjmp when memory runs out.
  char address[addressBytes];
  if (resolveInto(servicesOf(ctx), host, address))
    duk_push_string(ctx, address);
  else
    duk_push_null(ctx);
  // Tells the engine that the value on top of the stack is the result.
  return 1;
}

// A lookup that throws gives the loopback address, the same text that myIpv4Address returns when
// it finds no interface. The script therefore gets a string here and not null, unlike with
// dnsResolve.
void myAddressInto(const ProxyScriptServices& services, char (&out)[addressBytes]) noexcept {
  try {
    std::string address = services.myAddress();
    std::snprintf(out, addressBytes, "%s", address.c_str());
  } catch (...) {
    std::snprintf(out, addressBytes, "%s", "127.0.0.1");
  }
}

duk_ret_t nativeMyIpAddress(duk_context* ctx) {
  char address[addressBytes];
  myAddressInto(servicesOf(ctx), address);
  duk_push_string(ctx, address);
  return 1;
}

struct HeapCloser {
  // Destroying the heap frees its blocks through budgetFree, so it still needs the HeapBudget.
  void operator()(duk_context* ctx) const { duk_destroy_heap(ctx); }
};

// The text of the value on top of the stack, never throwing.
std::string topText(duk_context* ctx) {
  // Turns an answer that is no string, or an error object, into text; an error during that
  // conversion is caught by the engine. The result is copied, since the engine's text dies with
  // the heap.
  const char* text = duk_safe_to_string(ctx, -1);
  return text ? text : "";
}

}  // namespace

std::string resolveIpv4(const std::string& host) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type is enough; without it getaddrinfo may list the same address once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty name is refused before the lookup. Of several addresses only the first in the list is
  // used.
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

std::string myIpv4Address() {
  ifaddrs* list = nullptr;
  std::string result = "127.0.0.1";
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // ifa_addr is null for an interface without an address, so that test must come before the
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
      result = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return result;
}

namespace {

// duk_safe_call passes a single pointer, so the three inputs travel together. They are borrowed
// and must live until the call returns.
struct ScriptRun {
  const std::string* script;
  const std::string* url;
  const std::string* host;
};

// Runs inside the engine's protected call: nothing here owns a resource of its own.
duk_ret_t runProtected(duk_context* ctx, void* udata) {
  const auto* run = static_cast<const ScriptRun*>(udata);
  // The last argument is the number of parameters: the engine pads or cuts the script's arguments
  // to it, so index 0 exists in nativeDnsResolve even for a call without arguments.
  duk_push_c_function(ctx, nativeDnsResolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, nativeMyIpAddress, 0);
  duk_put_global_string(ctx, "myIpAddress");
  // Evaluated before the script, so the helpers are there when its top-level code runs, and a
  // function of the same name in the script replaces the helper.
  duk_eval_string_noresult(ctx, pacHelpers);
  // Pushed with its length, so a NUL byte does not cut the script short.
  duk_push_lstring(ctx, run->script->data(), run->script->size());
  // The file name that the engine gives in its error messages.
  duk_push_string(ctx, "proxy script");
  duk_compile(ctx, 0);  // global code: its function declarations become globals
  duk_call(ctx, 0);
  duk_pop(ctx);
  duk_get_global_string(ctx, "FindProxyForURL");
  // duk_error does not return; it unwinds to duk_safe_call, and the `return` only satisfies the
  // compiler.
  if (!duk_is_function(ctx, -1)) return duk_error(ctx, DUK_ERR_REFERENCE_ERROR, "the script defines no function FindProxyForURL");
  duk_push_lstring(ctx, run->url->data(), run->url->size());
  duk_push_lstring(ctx, run->host->data(), run->host->size());
  duk_call(ctx, 2);
  // Without this step, a script that returns nothing would answer with the text "undefined" or
  // "null" instead of "".
  if (duk_is_null_or_undefined(ctx, -1)) {
    duk_pop(ctx);
    duk_push_string(ctx, "");
  }
  return 1;
}

}  // namespace

std::string runProxyScript(const std::string& script, const std::string& url, const std::string& host,
                           const ProxyScriptServices& services) {
  // Declared before the heap so that it is destroyed after it, also when an exception leaves this
  // function.
  HeapBudget budget;
  budget.services = &services;
  // Set before the heap exists, so the time for starting the engine and loading the helpers counts
  // too.
  budget.deadline = std::chrono::steady_clock::now() + services.timeLimit;
  std::unique_ptr<duk_context, HeapCloser> heap(
      duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &budget, fatalError));
  if (!heap) throw ProxyScriptError("the script engine could not start");
  duk_context* ctx = heap.get();
  ScriptRun run{&script, &url, &host};
  // Leaves exactly one value on the stack, the answer or the error, which topText reads in both
  // cases.
  bool failed = duk_safe_call(ctx, runProtected, &run, 0, 1) != DUK_EXEC_SUCCESS;
  std::string text = topText(ctx);
  // The engine reports a time-out as an ordinary script error, so the clock decides which
  // exception is thrown. An answer that arrived in full is returned even when the deadline has
  // passed since.
  if (failed && budget.pastDeadline())
    throw ProxyScriptTimeout("the proxy script ran longer than " + std::to_string(services.timeLimit.count()) +
                             " ms and was stopped");
  if (failed) throw ProxyScriptError(text);
  return text;
}

}  // namespace platform

// The engine's execution time-out check (DUK_USE_EXEC_TIMEOUT_CHECK), called from its interrupt
// handler with the heap's user data: non-zero stops the script.
extern "C" int tessarin_duk_exec_timeout(void* udata) {
  // The same deadline that runProxyScript tests afterwards, so a script stopped here is reported
  // as a time-out.
  const auto* budget = static_cast<const platform::HeapBudget*>(udata);
  return budget != nullptr && budget->pastDeadline() ? 1 : 0;
}
