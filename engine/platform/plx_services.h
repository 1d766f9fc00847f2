#pragma once
// The two services of the Transfer SDK that the engine calls directly. Both read the SDK's network
// information provider (Plx::NetworkInfoProvider); the SDK defines them, the engine only declares
// them here, so the engine library needs the SDK's library (or a stand-in of a test program) to link.
//
//   Plx::getLocalHostName(buffer, length): copies the provider's local host name into buffer, at most
//     length bytes as strncpy does (a name of length bytes or more is not NUL-terminated; the engine
//     always passes 128 bytes). true when the provider gave a non-empty name; false leaves the buffer
//     unchanged.
//   Plx::fillHostNetworkInfo(record): fills the texts of an engine host record (tecl_host_info.h) from
//     the process-wide provider; with the record's skip-address-lookup option set, the provider skips
//     its address lookup for this one query. Each text is cut to its field and stays NUL-terminated;
//     what the provider does not know stays empty. true when a host name was found.
//
// Both may be called from any engine thread.

#include <cstddef>

struct tecl_host_info;

namespace Plx {

bool getLocalHostName(char* buffer, size_t length);
bool fillHostNetworkInfo(tecl_host_info* record);

}  // namespace Plx
