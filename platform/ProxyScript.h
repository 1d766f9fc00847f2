#pragma once
// Runs a proxy auto-configuration script (PAC): its FindProxyForURL(url, host) in an embedded
// JavaScript engine that offers the script nothing but the standard PAC helper functions
// (isPlainHostName, dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet, dnsResolve, myIpAddress,
// dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange, alert). Each run gets a new engine
// heap, limited to maxHeapBytes.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace platform {

class ProxyScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t maxHeapBytes = 64u << 20;

// The script's answer for url and host, such as "PROXY p1:8080; DIRECT". Throws ProxyScriptError with
// the engine's message when the script does not compile, defines no FindProxyForURL, throws, or runs
// out of memory.
std::string runProxyScript(const std::string& script, const std::string& url, const std::string& host);

// The IPv4 address of host as dotted text ("" when it cannot be resolved); a literal address is
// returned as it is, without a lookup.
std::string resolveIpv4(const std::string& host);

// The first IPv4 address of an interface that is up and not loopback; "127.0.0.1" when there is none.
std::string myIpv4Address();

}  // namespace platform
