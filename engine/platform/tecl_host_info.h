#pragma once
// The local host record that the Transfer SDK asks the engine for: host name, IPv4 address, MAC
// address and adapter name of the interface that carries it, processor architecture and the
// operating system's name and version.
//
// tecl_get_host_info(record, callbacks) fills it, in this order, and logs each failure through the log
// function of callbacks (none: silent):
//   - the MAC address starts as "00:00:00:00:00:00";
//   - the address: with TECL_HOST_INFO_SKIP_ADDRESS in options the lookup is skipped ("Skipping call to
//     'getlocalhostaddr()' as configured") and the address 0 is used; otherwise getlocalhostaddr
//     (net_local_host.h) for IPv4, whose text goes into the address field;
//   - the host name (net_get_local_host_name);
//   - the interface whose IPv4 address equals that address, from the interface list (getifaddrs); its
//     link-layer address (at most six bytes as lower-case hexadecimal pairs joined by ':') and its name,
//     which on this platform is the adapter's friendly name. No list, or no interface with that
//     address: the call returns 0 with the fields above filled;
//   - the processor architecture: PROCESSOR_ARCHITECTURE, else the machine name of uname;
//   - the operating system's name and version: PRETTY_NAME and VERSION_ID of /etc/os-release.
// 1 when the record is complete, 0 when it stopped at the interface. Text fields are cut to fit and
// always NUL-terminated.
//
// Safe on any engine thread; reads only process-wide services.

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"

enum : int32_t {
  TECL_HOST_NAME_SIZE = 128,
  TECL_HOST_ADDRESS_SIZE = 32,
  TECL_HOST_MAC_SIZE = 64,
  TECL_HOST_ARCHITECTURE_SIZE = 64,
  TECL_HOST_OS_NAME_SIZE = 256,
  TECL_HOST_OS_VERSION_SIZE = 256,
  TECL_HOST_ADAPTER_SIZE = 128,
};

// Option bits.
enum : int32_t {
  TECL_HOST_INFO_SKIP_ADDRESS = 0x1,  // skip the local address lookup
};

struct tecl_host_info {
  char host_name[TECL_HOST_NAME_SIZE];
  char address[TECL_HOST_ADDRESS_SIZE];
  char mac_address[TECL_HOST_MAC_SIZE];
  char architecture[TECL_HOST_ARCHITECTURE_SIZE];
  char os_name[TECL_HOST_OS_NAME_SIZE];
  char os_version[TECL_HOST_OS_VERSION_SIZE];
  char adapter_name[TECL_HOST_ADAPTER_SIZE];  // UTF-8
  int32_t options;
};

int32_t tecl_get_host_info(tecl_host_info* record, const tecl_callbacks* callbacks);

// The file that the operating system's name and version are read from (default "/etc/os-release");
// null restores the default. For tests; set before use.
void tecl_set_os_release_path(const char* path);
