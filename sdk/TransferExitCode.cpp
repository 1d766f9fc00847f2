/*
 * Maps an exit code to its name by direct index into a constant table, after one range check that
 * covers both ends.
 */
#include "sdk/TransferExitCode.h"

namespace Plx {
namespace {

// The position is the code: "Connection timeout" is entry 2, the seven empty texts after it are 3
// to 9, and "PARAMETER_ERROR" is 10. Inserting or removing a line shifts the names of all later
// codes. Too many entries fail to compile, but too few would leave null pointers at the end, so a
// change of kLastTransferExitCode needs a matching change here.
constexpr const char* kNames[kLastTransferExitCode + 1] = {
    "Success",
    "",
    "Connection timeout",
    "", "", "", "", "", "", "",
    "PARAMETER_ERROR",
    "INITIALIZATION_ERROR",
    "MEMORY_ALLOCATION_ERROR",
    "OS_ERROR",
    "PACKAGE_DEFINITION_ERROR",
    "Authentication error",
    "PROMPT_ERROR",
    "MISSING_FILE_ERROR or FILE_NOT_FOUND_ERROR",
    "NODE_DEFINITION_ERROR",
    "CONFIGURATION_FILE_ERROR",
    "QUIT_REQUESTED",
    "ABORT_REQUESTED",
    "INTERNAL_ERROR",
    "PROCESS_START_ERROR",
    "PREPACKAGE_ERROR",
    "POSTPACKAGE_ERROR",
    "TRANSFER_ERRORS",
    "ROLLBACK_CLEANUP_ERROR",
    "PACKAGE_IN_USE",
    "SESSION_IN_USE",
    "SESSION_DEAD_ERROR",
    "PW_CACHE_ERROR",
    "TRANSFER_ERRORS_OCCURED",
    "AUTHORIZATION_ERROR",
    "OVERRIDE_ERROR",
    "COMMAND_TIMEOUT",
    "REPOSITORY_ERROR",
    "FINDFILES_FAILS_ERROR",
    "COMMUNICATION_ERROR",
    "MAP_CMD_ERROR",
    "VERSION_MISMATCH",
    "CONNECTION_ERROR",
    "UPGRADE_ERROR",
    "HOST_UNAVAILABLE_ERROR",
    "FINALIZE_ERROR",
    "HEARTBEAT_ERROR",
    "JOB_RUNTIME_FAULT",
    "JOB_KILLED_EXCEPTION",
    "JOB_SHUTDOWN_EXCEPTION",
    "PROCESS_FAILURE",
    "SOCKET_SETUP_ERROR",
    "LIMIT_EXCEEDED_CONDITION",
    "UDPCID_SETUP_ERROR",
    "PROCESS_UNAVAILABLE_ERROR",
    "DATA_CORRUPTION_ERROR",
    "CHANNEL_TIMEOUT_CONDITION",
    "VARIABLE_USE_ERROR",
    "NAMES_CMD_ERROR",
    "MANIFEST_ERROR",
    "TRANSFER_CANCELLED",
    "INVALID_DESTINATION_DIR",
    "Failed to connect control channel",
    "UNDEFINED_ZLIB_ERROR",
    "Load balancer probe failed",
    "File Permission denied",
    "Pre transfer validation error",
};

}  // namespace

// One comparison is enough: with a 32-bit int, -1 becomes 4294967295, which is above 65. Code 65
// itself still indexes the last entry.
const char* exitCodeName(int code) {
  // As an unsigned number a negative code is above the last one.
  if (static_cast<unsigned>(code) > static_cast<unsigned>(kLastTransferExitCode)) return "Unknown exit code";
  return kNames[code];
}

}  // namespace Plx
