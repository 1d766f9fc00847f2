#pragma once
// What a session derives from a message-broker command and hands to the client with notification
// type 4: the command's names and the bandwidth and queue fields it carries. Filled from a command by
// xmlrpc_get_bandwidth_fields (xmlrpc_command.h) and written back out by xmlrpc_build_broadcast_stats.
// A plain record: used by one thread at a time, copied freely.

#include <cstdint>

enum : int32_t {
  BROKER_NAME_SIZE = 256,
  BROKER_ISSUER_SIZE = 1024,  // at most 1023 bytes; a longer issuername is cut
};

struct broker_command_info {
  int32_t command_type;  // the broker command's number
  char command_name[BROKER_NAME_SIZE];    // the method name
  char manager_name[BROKER_NAME_SIZE];    // managername
  char command_source[BROKER_NAME_SIZE];  // cmdsource
  int64_t queue_time_estimate;            // 0 when the command gives none
  int32_t throttle;                       // -1 when the command gives none, likewise the next three
  int32_t floor;
  int32_t ceiling;
  int32_t command_type_code;
  char issuer_name[BROKER_ISSUER_SIZE];
  int32_t run_released;  // 0 unless a componentrun command from a slave released the run
};
