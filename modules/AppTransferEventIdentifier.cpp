#include "modules/AppTransferEventIdentifier.h"

const char* const AppTransferEventIdentifier::PROGRESS_CATEGORY = "progress";
const char* const AppTransferEventIdentifier::STATUS_CATEGORY = "status";
const char* const AppTransferEventIdentifier::EVENT_CATEGORY = "event";
const char* const AppTransferEventIdentifier::ERROR_CATEGORY = "error";
const char* const AppTransferEventIdentifier::METADATA_CATEGORY = "metadata";
const char* const AppTransferEventIdentifier::UNKNOWN_CATEGORY = "unknown_category";

std::string AppTransferEventIdentifier::categoryName(std::int32_t category) {
  switch (category) {
    case PROGRESS: return PROGRESS_CATEGORY;
    case STATUS: return STATUS_CATEGORY;
    case EVENT: return EVENT_CATEGORY;
    case ERROR: return ERROR_CATEGORY;
    case METADATA: return METADATA_CATEGORY;
    default: return UNKNOWN_CATEGORY;
  }
}
