#pragma once
// The source of the local host name and of the host's network description, and the process-wide
// instance that the library, its transfers and the engine share.
//
// Locks: the provider's only mutable state is its option bits. A caller that wants one query with
// NETINFO_OPT_SKIP_IPLOOKUP set takes lock() around reading the options, setting the bit, querying and
// restoring it (queryConnectionInfo does exactly that), so that two such callers never end each
// other's request early. The lock nests inside a transfer's statistics mutex; nothing is called under
// it except the engine's host record query.
//
// Process-wide instance: created by the library's start-up, or on first use by networkInfoProvider(),
// and deleted by the library's shut-down (destroyNetworkInfoProvider), which runs after every
// transfer and engine session has ended.

#include <atomic>
#include <mutex>
#include <string>

namespace Plx {

// Skip the engine's lookup of the local IP address when collecting host information.
constexpr int NETINFO_OPT_SKIP_IPLOOKUP = 1;

// Every field is text, empty when unknown.
class NetworkConnectionInfo {
 public:
  virtual ~NetworkConnectionInfo() = default;
  std::string hostName;
  std::string ipAddress;
  std::string macAddress;  // six pairs of lower-case hex digits joined by ':'
  std::string processorArchitecture;
  std::string osProductName;
  std::string osVersion;
  std::string adapterName;
  std::string platformDescription;  // always empty from the provider
};

class NetworkInfoProvider {
 public:
  NetworkInfoProvider() = default;
  NetworkInfoProvider(const NetworkInfoProvider&) = delete;
  NetworkInfoProvider& operator=(const NetworkInfoProvider&) = delete;
  virtual ~NetworkInfoProvider() = default;

  // The computer's fully qualified DNS name without one trailing '.', ASCII letters lower-cased;
  // empty when the system gives none.
  virtual std::string getHostName();
  // The engine's host record (tecl_get_host_info, with the IP lookup skipped when the option is set)
  // as texts; every field empty when the engine fails.
  virtual NetworkConnectionInfo getConnectionInfo();
  virtual int getOptions();
  virtual void setOptions(int options);

  // One getConnectionInfo under lock(), with NETINFO_OPT_SKIP_IPLOOKUP set for its duration when
  // skipIpLookup asks for it and the bit is clear; the bit is restored afterwards.
  NetworkConnectionInfo queryConnectionInfo(bool skipIpLookup);

  std::mutex& lock() { return lock_; }

 private:
  std::atomic<int> options_{0};
  std::mutex lock_;
};

// The process-wide provider, created on first use.
NetworkInfoProvider* networkInfoProvider();
// getHostName of the process-wide provider.
std::string localHostName();
// Creates the process-wide provider when there is none (library start-up).
void createNetworkInfoProvider();
// Deletes the process-wide provider (library shut-down).
void destroyNetworkInfoProvider();

}  // namespace Plx
