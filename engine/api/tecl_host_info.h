#pragma once
// The local host record: what the engine knows about the machine it runs on, for the Transfer SDK's
// network information and for the connection information a channel sends to the server.
//
// Every text field is NUL-terminated and cut to fit its field. A record is plain data, filled by one
// thread and copied freely.

#include <cstdint>

struct tecl_callbacks;

enum : int32_t {
  TECL_HOST_NAME_SIZE = 128,
  TECL_HOST_ADDRESS_SIZE = 32,
  TECL_HOST_MAC_SIZE = 64,
  TECL_HOST_ARCH_SIZE = 64,
  TECL_HOST_OS_NAME_SIZE = 256,
  TECL_HOST_OS_VERSION_SIZE = 256,
  TECL_HOST_ADAPTER_SIZE = 128,
};

// Bit 0 of tecl_host_info::options: skip the lookup of the local host's own address.
enum : int32_t { TECL_HOST_OPT_SKIP_IP_LOOKUP = 1 };

struct tecl_host_info {
  char host_name[TECL_HOST_NAME_SIZE];           // the local host name
  char address[TECL_HOST_ADDRESS_SIZE];          // IPv4 address text of the local host
  char mac_address[TECL_HOST_MAC_SIZE];          // six lower-case hex pairs joined by ':'
  char processor_architecture[TECL_HOST_ARCH_SIZE];
  char os_name[TECL_HOST_OS_NAME_SIZE];
  char os_version[TECL_HOST_OS_VERSION_SIZE];
  char adapter_name[TECL_HOST_ADAPTER_SIZE];     // friendly name of the adapter carrying the address
  int32_t options;                               // TECL_HOST_OPT_ bits
};

// Fills record (the caller zeroes it and sets options). 1 when the record is complete, 0 when it
// stopped early with what it had filled so far; messages go to the log pair of callbacks when given.
int32_t tecl_get_host_info(tecl_host_info* record, const tecl_callbacks* callbacks);
