#pragma once
// A stand-in for the Transfer SDK's two services that the engine calls (engine/platform/engine/api/sdk_host_services.h),
// linked into every engine test program in place of the SDK. The local host name is whatever the test
// sets (default "localhost"; empty: the services report no name), and fillHostNetworkInfo copies the
// name into the record. Every engine test program also switches the off-machine lookups off
// (net_lookup_settings, engine/platform/net_resolver.h) before any test runs.

#include <string>

namespace engine_test {

void set_local_host_name(const std::string& name);

// How often Plx::fillHostNetworkInfo was called, and whether the last record asked to skip the address
// lookup.
int fill_host_network_info_calls();
bool last_fill_skipped_address_lookup();

}  // namespace engine_test
