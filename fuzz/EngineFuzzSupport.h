#pragma once
// What the engine's fuzz targets share: fixed stand-ins for the two SDK host services the engine
// calls, and session callbacks that report and log nothing.
//
// The SDK's archive comes before the engine's on the fuzz link line, so a target that runs engine
// session code brings these stand-ins of its own; they answer "fuzzhost" without touching the
// network. Include this header in exactly one file of a target (each target is one program): the
// stand-ins are ordinary definitions, so that they take the place of the SDK's.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/api/sdk_host_services.h"
#include "engine/api/tecl_host_info.h"
#include "engine/session/tecl_session_internal.h"

namespace Plx {
bool getLocalHostName(char* buffer, std::size_t length) {
  snprintf(buffer, length, "%s", "fuzzhost");
  return true;
}
bool fillHostNetworkInfo(tecl_host_info* record) {
  snprintf(record->host_name, sizeof record->host_name, "%s", "fuzzhost");
  return true;
}
}  // namespace Plx

namespace fuzz {

inline int quiet_report(void*, int32_t, int32_t, const char*, const char*, const char*, ...) { return 0; }
inline int quiet_log(void*, const char*, ...) { return 0; }

// Session callbacks that drop every report and log line.
inline tecl_callbacks quietCallbacks() {
  return {{quiet_report, nullptr}, {quiet_report, nullptr}, {quiet_log, nullptr}, {quiet_log, nullptr}};
}

}  // namespace fuzz
