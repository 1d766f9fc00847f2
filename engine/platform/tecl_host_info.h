#pragma once
// How tecl_get_host_info (the record and its contract: engine/api/tecl_host_info.h) fills the local
// host record on this platform, in this order, logging each failure through the log function of
// callbacks (none: silent):
//   - the MAC address starts as "00:00:00:00:00:00";
//   - the address: with TECL_HOST_OPT_SKIP_IP_LOOKUP the lookup is skipped ("Skipping call to
//     'getlocalhostaddr()' as configured") and the address 0 is used; otherwise getlocalhostaddr
//     (net_local_host.h) for IPv4, whose text goes into the address field;
//   - the host name (net_get_local_host_name);
//   - the interface whose IPv4 address equals that address, from the interface list (getifaddrs,
//     through net_resolver.h); its link-layer address (at most six bytes as lower-case hexadecimal
//     pairs joined by ':') and its name, which on this platform is the adapter's friendly name. No
//     list, or no interface with that address: the call returns 0 with the fields above filled;
//   - the processor architecture: PROCESSOR_ARCHITECTURE, else the machine name of uname;
//   - the operating system's name and version: PRETTY_NAME and VERSION_ID of /etc/os-release.
// 1 when the record is complete, 0 when it stopped at the interface. Text fields are cut to fit and
// always NUL-terminated.
//
// Safe on any engine thread; reads only process-wide services.

#include "engine/api/tecl_host_info.h"
#include "engine/platform/tecl_callbacks.h"

// The file that the operating system's name and version are read from (default "/etc/os-release");
// null restores the default. For tests; set before use.
void tecl_set_os_release_path(const char* path);
