/*
 * Turns one progress record into the JSON text for the page. Five members are written by hand from
 * the record's getters, and the others come from a table that pairs each message key with a field
 * of the statistics, so one loop writes them all. The base class's contentText makes the final
 * text.
 */
#include "portal/ProgressEventMarshaller.h"

#include <stdexcept>

#include "common/ByteFormatter.h"
#include "messaging/MessageKeys.h"
#include "modules/AppTransferProgressEvent.h"

namespace {

// One table row: the message key and a pointer to the member of transfer_progress_stats that holds
// its value. The pointer names a field, not an object, so the same row serves every record.
struct Counter {
  const char* key;
  std::uint64_t transfer_progress_stats::*field;
};

using S = transfer_progress_stats;
using K = MessageKeys;

// A new counter needs only a row here, provided its field is a std::uint64_t. A key used twice,
// here or in getContent, would overwrite the earlier value, because an object holds one value for
// each key.
const Counter kCounters[] = {
    {K::DATAPLANE_PER10K_LOSS_KEY, &S::dataplane_loss_per10K},
    {K::DATAPLANE_PACKETS_SENT_KEY, &S::dataplane_packets_sent},
    {K::DATAPLANE_PACKETS_RESENT_KEY, &S::dataplane_packets_resent},
    {K::DATAPLANE_PACKETS_ACKED_KEY, &S::dataplane_packets_acked},
    {K::DATAPLANE_PACKETS_READ_KEY, &S::dataplane_packets_read},
    {K::DATAPLANE_PACKETS_REJ_DUP_KEY, &S::dataplane_packets_rejected_dup},
    {K::DATAPLANE_PACKETS_REJ_LEFT_KEY, &S::dataplane_packets_rejected_left},
    {K::DATAPLANE_PACKETS_REJ_RIGHT_KEY, &S::dataplane_packets_rejected_right},
    {K::DATAPLANE_BYTES_SENT_KEY, &S::dataplane_bytes_sent},
    {K::DATAPLANE_BYTES_RESENT_KEY, &S::dataplane_bytes_resent},
    {K::DATAPLANE_BYTES_ACKED_KEY, &S::dataplane_bytes_acked},
    {K::DATAPLANE_BYTES_READ_KEY, &S::dataplane_bytes_read},
    {K::CTRLPLANE_PER10K_LOSS_KEY, &S::ctrlplane_loss_per10K},
    {K::CTRLPLANE_PACKETS_SENT_KEY, &S::ctrlplane_packets_sent},
    {K::CTRLPLANE_PACKETS_RESENT_KEY, &S::ctrlplane_packets_resent},
    {K::CTRLPLANE_PACKETS_ACKED_KEY, &S::ctrlplane_packets_acked},
    {K::CTRLPLANE_PACKETS_READ_KEY, &S::ctrlplane_packets_read},
    {K::CTRLPLANE_PACKETS_REJ_DUP_KEY, &S::ctrlplane_packets_rejected_dup},
    {K::CTRLPLANE_PACKETS_REJ_LEFT_KEY, &S::ctrlplane_packets_rejected_left},
    {K::CTRLPLANE_PACKETS_REJ_RIGHT_KEY, &S::ctrlplane_packets_rejected_right},
    {K::CTRLPLANE_BYTES_SENT_KEY, &S::ctrlplane_bytes_sent},
    {K::CTRLPLANE_BYTES_RESENT_KEY, &S::ctrlplane_bytes_resent},
    {K::CTRLPLANE_BYTES_ACKED_KEY, &S::ctrlplane_bytes_acked},
    {K::CTRLPLANE_BYTES_READ_KEY, &S::ctrlplane_bytes_read},
    {K::FILES_TRANSFERRED_KEY, &S::files_transferred},
    {K::FILES_SKIPPED_KEY, &S::files_skipped},
    {K::FILES_FAILED_KEY, &S::files_failed},
};

}  // namespace

// The context does not depend on the record, so the event is not looked at; a wrong record type is
// noticed only in getContent.
std::string ProgressEventMarshaller::getContext(EventPtr) { return MessageKeys::CONTEXT_TRANSFER_PROGRESS; }

std::string ProgressEventMarshaller::getContent(EventPtr event) {
  const auto* record = dynamic_cast<const AppTransferProgressEvent*>(event.get());
  // A null event ends here as well, since dynamic_cast of a null pointer gives null.
  if (record == nullptr) throw std::runtime_error("the record is not a progress event");
  Json::Value content(Json::objectValue);
  // Numbers go out as decimal text: a JavaScript number is exact only up to 2^53, while these
  // counters may use 64 bits.
  content[K::BYTES_SENT_KEY] = std::to_string(record->getBytesTransferred());
  content[K::TOTAL_BYTES_KEY] = std::to_string(record->getTotalBytes());
  content[K::ETA_KEY] = std::to_string(record->getEstTimeRemaining());
  content[K::FORMAT_RATE_KEY] = formatRate(record->getTransferRate());
  content[K::RAW_RATE_KEY] = std::to_string(record->getTransferRate());
  const transfer_progress_stats stats = record->getOtherStats();
  for (const Counter& counter : kCounters) content[counter.key] = std::to_string(stats.*counter.field);
  return contentText(content);
}

std::string ProgressEventMarshaller::formatRate(std::uint64_t bitsPerSecond) {
  return ByteFormatter::formatBits(bitsPerSecond, 2) + "/sec";
}
