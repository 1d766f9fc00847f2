#pragma once
// The transfer event records that cross processes: a transfer's status, event, error and metadata
// notifications (AppTransferEvent) and its progress reports (AppTransferProgressEvent). They are plain
// copyable values, handed between modules as std::shared_ptr; AppTransferEventIdentifier is their
// common part: the transfer id, an id kept for the user interface (monitorId: never written to a
// frame) and the category.

#include <cstdint>
#include <string>

#include "modules/TransferId.h"

class AppTransferEventIdentifier {
 public:
  // Category numbers.
  static constexpr std::int32_t PROGRESS = 0;
  static constexpr std::int32_t STATUS = 1;
  static constexpr std::int32_t EVENT = 2;
  static constexpr std::int32_t ERROR = 3;
  static constexpr std::int32_t METADATA = 4;

  // Category texts.
  static const char* const PROGRESS_CATEGORY;  // "progress"
  static const char* const STATUS_CATEGORY;    // "status"
  static const char* const EVENT_CATEGORY;     // "event"
  static const char* const ERROR_CATEGORY;     // "error"
  static const char* const METADATA_CATEGORY;  // "metadata"
  static const char* const UNKNOWN_CATEGORY;   // "unknown_category"

  // Category PROGRESS unless another is given.
  explicit AppTransferEventIdentifier(const TransferId& transferId, std::int32_t category = PROGRESS)
      : transferId_(transferId), eventCategory_(category) {}
  AppTransferEventIdentifier(const AppTransferEventIdentifier&) = default;
  AppTransferEventIdentifier& operator=(const AppTransferEventIdentifier&) = default;
  virtual ~AppTransferEventIdentifier() = default;

  const TransferId& getTransferId() const { return transferId_; }
  std::string getMonitorId() const { return monitorId_; }
  void setMonitorId(const std::string& id) { monitorId_ = id; }
  virtual std::int32_t getEventCategory() const { return eventCategory_; }
  // "progress", "status", "event", "error", "metadata" for 0 to 4, else "unknown_category".
  std::string getEventCategoryAsString() const { return categoryName(getEventCategory()); }
  static std::string categoryName(std::int32_t category);

 private:
  TransferId transferId_;
  std::string monitorId_;
  std::int32_t eventCategory_;
};
