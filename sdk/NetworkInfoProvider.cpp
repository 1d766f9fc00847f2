/*
 * Collects the local host name and network details, and owns the provider instance shared across
 * the process. A query goes from queryConnectionInfo, which holds the provider's lock and sets the
 * skip bit if asked, to getConnectionInfo, which passes that bit to the engine and turns the
 * fixed-size fields of its record into strings. Creating and deleting the instance is guarded by a
 * separate mutex, g_instanceLock.
 */
#include "sdk/NetworkInfoProvider.h"

#include <cstring>
#include <memory>

#include "engine/api/tecl_host_info.h"
#include "platform/HostName.h"

namespace Plx {
namespace {

std::mutex g_instanceLock;
std::unique_ptr<NetworkInfoProvider> g_instance;

// N bounds the scan, so a field filled to its last byte without a NUL yields N characters instead
// of reading on into the next field.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

std::string NetworkInfoProvider::getHostName() {
  std::string name = platform::fullyQualifiedHostName();
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

NetworkConnectionInfo NetworkInfoProvider::getConnectionInfo() {
  tecl_host_info record{};
  if ((getOptions() & NETINFO_OPT_SKIP_IPLOOKUP) != 0) record.options |= TECL_HOST_OPT_SKIP_IP_LOOKUP;
  NetworkConnectionInfo info;
  if (tecl_get_host_info(&record, nullptr) == 0) return info;
  info.hostName = fieldText(record.host_name);
  info.ipAddress = fieldText(record.address);
  info.macAddress = fieldText(record.mac_address);
  info.processorArchitecture = fieldText(record.processor_architecture);
  info.osProductName = fieldText(record.os_name);
  info.osVersion = fieldText(record.os_version);
  info.adapterName = fieldText(record.adapter_name);
  return info;
}

int NetworkInfoProvider::getOptions() { return options_.load(); }

void NetworkInfoProvider::setOptions(int options) { options_.store(options); }

NetworkConnectionInfo NetworkInfoProvider::queryConnectionInfo(bool skipIpLookup) {
  std::lock_guard<std::mutex> guard(lock_);
  const int options = getOptions();
  // False when the bit was already set, so that the restore below does not clear a setting that
  // someone else made.
  const bool setHere = skipIpLookup && (options & NETINFO_OPT_SKIP_IPLOOKUP) == 0;
  if (setHere) setOptions(options | NETINFO_OPT_SKIP_IPLOOKUP);
  // Declared after guard and so destroyed before it: the bit is cleared while the lock is still
  // held, also when the query throws.
  struct Restore {
    NetworkInfoProvider* provider;
    bool active;
    ~Restore() {
      if (active) provider->setOptions(provider->getOptions() & ~NETINFO_OPT_SKIP_IPLOOKUP);
    }
  } restore{this, setHere};
  return getConnectionInfo();
}

// The mutex covers finding or creating the instance, not the use of the returned pointer, which is
// dangling once destroyNetworkInfoProvider has run.
NetworkInfoProvider* networkInfoProvider() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (!g_instance) g_instance = std::make_unique<NetworkInfoProvider>();
  return g_instance.get();
}

std::string localHostName() { return networkInfoProvider()->getHostName(); }

void createNetworkInfoProvider() { networkInfoProvider(); }

void destroyNetworkInfoProvider() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  g_instance.reset();
}

}  // namespace Plx
