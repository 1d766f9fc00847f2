#pragma once
// The two functions of the Transfer SDK that the engine calls: the local host name and the local host
// record, both read from the SDK's process-wide network information provider (created on first use
// when the SDK has not created it yet). Defined in sdk/NetworkInfo.cpp. Both may be called from any
// engine thread at any time.

#include <cstddef>

struct tecl_host_info;

namespace Plx {

// Copies the local host name into buffer, at most length bytes and always NUL-terminated (a longer
// name is cut to length - 1 bytes). True when the name is not empty; false leaves buffer unchanged (as
// does a length of 0).
bool getLocalHostName(char* buffer, std::size_t length);

// Fills the record's texts from the provider; each text is cut to fit its field, NUL-terminated and
// zero-padded, and a value the provider lacks becomes empty. When the record's
// TECL_HOST_OPT_SKIP_IP_LOOKUP bit is set, the provider skips the IP lookup for this one query. True
// when a host name was found.
bool fillHostNetworkInfo(tecl_host_info* record);

}  // namespace Plx
