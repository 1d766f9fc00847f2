// The two functions the engine calls of the SDK (engine/api/sdk_host_services.h).

#include <cstring>
#include <string>

#include "engine/api/sdk_host_services.h"
#include "engine/api/tecl_host_info.h"
#include "sdk/NetworkInfoProvider.h"

namespace Plx {
namespace {

// Copies value into a field of size bytes: cut to size - 1 bytes, NUL-terminated, the rest zeroed.
void copyField(char* field, std::size_t size, const std::string& value) {
  // Needs size of at least 1, since size - 1 would wrap round at 0. With size 4, "abc" and "abcd"
  // both give n = 3, which leaves one byte for the NUL.
  const std::size_t n = value.size() < size ? value.size() : size - 1;
  std::memcpy(field, value.data(), n);
  std::memset(field + n, 0, size - n);
}

}  // namespace

bool getLocalHostName(char* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return false;
  const std::string name = localHostName();
  // On this path the caller's buffer is left as it was, so its content means something only after
  // a true result.
  if (name.empty()) return false;
  copyField(buffer, length, name);
  return true;
}

bool fillHostNetworkInfo(tecl_host_info* record) {
  if (record == nullptr) return false;
  const bool skip = (record->options & TECL_HOST_OPT_SKIP_IP_LOOKUP) != 0;
  const NetworkConnectionInfo info = networkInfoProvider()->queryConnectionInfo(skip);
  copyField(record->host_name, sizeof record->host_name, info.hostName);
  copyField(record->address, sizeof record->address, info.ipAddress);
  copyField(record->mac_address, sizeof record->mac_address, info.macAddress);
  copyField(record->adapter_name, sizeof record->adapter_name, info.adapterName);
  copyField(record->processor_architecture, sizeof record->processor_architecture, info.processorArchitecture);
  copyField(record->os_name, sizeof record->os_name, info.osProductName);
  copyField(record->os_version, sizeof record->os_version, info.osVersion);
  // The host name alone decides the result. The text fields have been overwritten by now even when
  // this is false: a failed engine query leaves them zeroed, and a missing name still leaves the
  // other details filled in.
  return !info.hostName.empty();
}

}  // namespace Plx
