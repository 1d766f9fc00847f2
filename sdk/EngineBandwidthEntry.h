#pragma once
// The effective bandwidth entry that tecl_session_set_bandwidth hands out (allocated with malloc; the
// caller frees it with free), in the engine's field order. The SDK reads only the throttle (bytes per
// second).

#include <cstdint>

struct EngineBandwidthEntry {
  int32_t manager_type;
  char manager_name[128];
  int32_t kind;
  char source_name[256];
  int32_t throttle;
  int64_t time;
};
