#pragma once
// The kinds of REST call the programs make. The value only names a call in the HTTP module's log lines.

#include <cstdint>
#include <string>

enum RestCallType : std::int32_t {
  DOWNLOAD_UPDATE_FILE = 0,
  TRANSFER_CONFIG_FOR_DOWNLOAD = 1,
  TRANSFER_CONFIG_FOR_UPLOAD = 2,
  GOOGLE_ANALYTICS_DOWNLOAD_STATS = 3,
  GET_LATEST_VERSION = 4,
  INVALIDATE_TOKEN = 5,
  READ_CONFIGURATION = 6,
  VALIDATE_TOKEN = 7,
  PARCELON_TRANSFER_ID = 8,
  TRANSFER_PROGRESS_STATS = 9,
  TRANSFER_MANIFEST = 10,
  TRANSFER_STATUS_EVENT_STARTED = 11,
  POST_TRANSFER_EVENT = 12,
  CREATE_CONTROL_CHANNEL = 13,
  METADATA = 14,
  POST_TELEMETRY = 15,
  TECL = 16,
};

// The display name of a call type ("TRANSFER MANIFEST" for 10); "UNKNOWN REST CALL TYPE" for a value
// outside the table.
const std::string& restCallTypeName(std::int32_t type);
