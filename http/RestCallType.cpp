#include "http/RestCallType.h"

#include <map>

namespace {

const std::map<std::int32_t, std::string>& callTypeNames() {
  static const std::map<std::int32_t, std::string> names = {
      {DOWNLOAD_UPDATE_FILE, "DOWNLOAD UPDATE FILE"},
      {TRANSFER_CONFIG_FOR_DOWNLOAD, "TRANSFER CONFIG FOR DOWNLOAD"},
      {TRANSFER_CONFIG_FOR_UPLOAD, "TRANSFER CONFIG FOR UPLOAD"},
      {GOOGLE_ANALYTICS_DOWNLOAD_STATS, "GOOGLE ANALYTICS DOWNLOAD STATS"},
      {GET_LATEST_VERSION, "GET LATEST VERSION"},
      {INVALIDATE_TOKEN, "INVALIDATE TOKEN"},
      {READ_CONFIGURATION, "READ CONFIGURATION"},
      {VALIDATE_TOKEN, "VALIDATE TOKEN"},
      {PARCELON_TRANSFER_ID, "PARCELON TRANSFER ID"},
      {TRANSFER_PROGRESS_STATS, "TRANSFER PROGRESS STATS"},
      {TRANSFER_MANIFEST, "TRANSFER MANIFEST"},
      {TRANSFER_STATUS_EVENT_STARTED, "TRANSFER STATUS EVENT: STARTED"},
      {POST_TRANSFER_EVENT, "POST TRANSFER EVENT"},
      {CREATE_CONTROL_CHANNEL, "CREATE CONTROL CHANNEL"},
      {METADATA, "METADATA"},
      {POST_TELEMETRY, "POST TELEMETRY"},
      {TECL, "TECL"},
  };
  return names;
}

}  // namespace

const std::string& restCallTypeName(std::int32_t type) {
  static const std::string unknown = "UNKNOWN REST CALL TYPE";
  auto found = callTypeNames().find(type);
  return found == callTypeNames().end() ? unknown : found->second;
}
