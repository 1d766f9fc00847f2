/*
 * Decides, one notification at a time, whether a transfer's notification goes on to the next
 * processor. The shared entry point asks a virtual accept, so the stricter and the looser level
 * differ only in that decision while using one progress quota. The quota and the last byte count
 * live in the filter object, so each filter instance counts afresh.
 */
#include "client/InfoLevelEventFilter.h"

namespace client {

namespace {

// The cast, not the kind, decides: a notification that is not a TransferEvent gives false and is
// therefore kept by the callers.
bool isFileEvent(const Plx::TransferNotification& notification) {
  auto* event = dynamic_cast<const Plx::TransferEvent*>(&notification);
  return event != nullptr && event->getEventType() == Plx::PRE_FILE_EVENT;
}

}  // namespace

void InfoLevelEventFilter::process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) {
  if (notification && accept(*notification)) next_->process(timestamp, notification);
}

bool InfoLevelEventFilter::accept(const Plx::TransferNotification& notification) {
  switch (notification.kind()) {
    case Plx::TRANSFER_NOTIFICATION_PROGRESS:
      return acceptProgress(notification);
    case Plx::TRANSFER_NOTIFICATION_EVENT:
      return !isFileEvent(notification);
    default:
      return true;
  }
}

bool InfoLevelEventFilter::acceptProgress(const Plx::TransferNotification& notification) {
  // Once the quota is used up, later progress is dropped, the final one included. Byte counts 0,
  // 0, 500, 900, 1200 pass as 0, 500, 900.
  if (progressCount_ >= kMaxProgress) return false;
  auto* progress = dynamic_cast<const Plx::TransferProgress*>(&notification);
  if (progress == nullptr) return false;
  const int64_t bytes = static_cast<int64_t>(progress->getBytesTransferred());
  // lastBytes_ starts at the int64 maximum, so a first progress of 0 bytes still passes.
  if (bytes == lastBytes_) return false;
  lastBytes_ = bytes;
  ++progressCount_;
  return true;
}

bool OffLevelEventFilter::accept(const Plx::TransferNotification& notification) {
  if (notification.kind() == Plx::TRANSFER_NOTIFICATION_PROGRESS) return acceptProgress(notification);
  if (!isFileEvent(notification)) return true;
  // Tested before counting: the 1000th file event passes, the 1001st is dropped.
  if (fileEvents_ >= kMaxFileEvents) return false;
  ++fileEvents_;
  return true;
}

}  // namespace client
