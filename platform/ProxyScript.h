#pragma once
// Runs a proxy auto-configuration script (PAC): its FindProxyForURL(url, host) in an embedded
// JavaScript engine that offers the script nothing but the standard PAC helper functions
// (isPlainHostName, dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet, dnsResolve, myIpAddress,
// dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange, alert). Each run gets a new engine
// heap, limited to maxHeapBytes, and a time limit: the engine (built with its execution time-out check,
// see cmake/Duktape.cmake) asks every few thousand instructions whether the limit has passed and then
// throws, until the script has left the engine, so a script that loops for ever fails after about the
// limit. A single call into a helper (a slow name lookup) or one regular expression match (bounded by
// the engine's step limit) is not interrupted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace platform {

class ProxyScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A script that ran out of its time.
class ProxyScriptTimeout : public ProxyScriptError {
 public:
  using ProxyScriptError::ProxyScriptError;
};

constexpr std::size_t maxHeapBytes = 64u << 20;
constexpr std::chrono::milliseconds scriptTimeLimit{5000};

// The IPv4 address of host as dotted text ("" when it cannot be resolved); a literal address is
// returned as it is, without a lookup.
std::string resolveIpv4(const std::string& host);

// The first IPv4 address of an interface that is up and not loopback; "127.0.0.1" when there is none.
std::string myIpv4Address();

// What a run may use: its time limit and the lookups behind dnsResolve (an address text, "" for none:
// the script sees null) and myIpAddress. Tests and the fuzz target give lookups without the network.
// A lookup that throws counts as one that found nothing.
struct ProxyScriptServices {
  std::chrono::milliseconds timeLimit = scriptTimeLimit;
  std::function<std::string(const std::string& host)> resolve = resolveIpv4;
  std::function<std::string()> myAddress = myIpv4Address;
};

// The script's answer for url and host, such as "PROXY p1:8080; DIRECT". Throws ProxyScriptError with
// the engine's message when the script does not compile, defines no FindProxyForURL, throws, or runs
// out of memory, and ProxyScriptTimeout when it runs longer than the time limit.
std::string runProxyScript(const std::string& script, const std::string& url, const std::string& host,
                           const ProxyScriptServices& services = ProxyScriptServices());

}  // namespace platform
