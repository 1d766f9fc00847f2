#pragma once
// AppTransferProgressEvent: a progress report of one transfer (category 0), as the transfer client
// sends it in a "transfer_progress_event" frame: five numbers and the 27 network counters of the
// transfer library's progress notification, copied whole. Every number starts at 0.

#include <cstdint>

#include "modules/AppTransferEventIdentifier.h"
#include "sdk/TransferProgressStats.h"

class AppTransferProgressEvent : public AppTransferEventIdentifier {
 public:
  explicit AppTransferProgressEvent(const TransferId& transferId) : AppTransferEventIdentifier(transferId, PROGRESS) {}
  AppTransferProgressEvent(const AppTransferProgressEvent&) = default;
  AppTransferProgressEvent& operator=(const AppTransferProgressEvent&) = default;
  ~AppTransferProgressEvent() override = default;

  // Always PROGRESS.
  std::int32_t getEventCategory() const override { return PROGRESS; }

  std::uint64_t getBytesTransferred() const { return bytesTransferred_; }
  void setBytesTransferred(std::uint64_t value) { bytesTransferred_ = value; }
  std::uint64_t getTotalBytes() const { return totalBytes_; }
  void setTotalBytes(std::uint64_t value) { totalBytes_ = value; }
  std::uint8_t getPercentComplete() const { return percentComplete_; }
  void setPercentComplete(std::uint8_t value) { percentComplete_ = value; }
  std::uint64_t getEstTimeRemaining() const { return estTimeRemaining_; }
  void setEstTimeRemaining(std::uint64_t value) { estTimeRemaining_ = value; }
  // Bits per second.
  std::uint64_t getTransferRate() const { return transferRate_; }
  void setTransferRate(std::uint64_t value) { transferRate_ = value; }
  transfer_progress_stats getOtherStats() const { return otherStats_; }
  void setOtherStats(const transfer_progress_stats& stats) { otherStats_ = stats; }

 private:
  std::uint64_t bytesTransferred_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint8_t percentComplete_ = 0;
  std::uint64_t estTimeRemaining_ = 0;
  std::uint64_t transferRate_ = 0;
  transfer_progress_stats otherStats_{};
};
