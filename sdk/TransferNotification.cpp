/*
 * Builds the keyed records that report a transfer's progress, errors, events and states. Each
 * derived constructor passes its kind to the base and fills the property map through setNumber and
 * setString. The typed getters in the header read the same keys back, so a key renamed here must
 * be renamed there too. The static name functions do not touch the records and only turn a number
 * into a constant text.
 */
#include "sdk/TransferNotification.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

namespace Plx {

TransferNotification::TransferNotification(std::string name) : name_(std::move(name)) {}

TransferNotification::~TransferNotification() = default;

std::string TransferNotification::name() const { return name_; }

const TransferNotification::Value& TransferNotification::find(const std::string& key) const {
  const auto it = properties_.find(key);
  if (it == properties_.end()) throw std::out_of_range("INVALID KEY ENTRY: " + key);
  return it->second;
}

std::string TransferNotification::getString(const std::string& key) const {
  const Value& value = find(key);
  if (const auto* number = std::get_if<uint64_t>(&value)) return std::to_string(*number);
  return std::get<std::string>(value);
}

// Digits stored as text are not converted: a value set with setString as "5" throws here.
uint64_t TransferNotification::getNumber(const std::string& key) const {
  const Value& value = find(key);
  if (const auto* number = std::get_if<uint64_t>(&value)) return *number;
  throw std::bad_cast();
}

void TransferNotification::setNumber(const std::string& key, uint64_t value) { properties_[key] = value; }

void TransferNotification::setString(const std::string& key, const std::string& value) {
  properties_[key] = value;
}

TransferEvent::TransferEvent(int eventType, const std::string& transferId,
                             const std::map<std::string, std::string>& extras, const std::string& message)
    : TransferNotification(transferId, TRANSFER_NOTIFICATION_EVENT) {
  // The designed record keeps the type as its unsigned 64-bit form.
  setNumber("event_type", static_cast<uint64_t>(static_cast<int64_t>(eventType)));
  setString("event_message", message);
  // Extras go in last and as text. One named event_type thus replaces the number, and getEventType
  // then throws std::bad_cast.
  for (const auto& [key, value] : extras) setString(key, value);
}

const char* TransferEvent::eventTypeName(int type) {
  // The position in the table is the event's number, so the order must follow TransferEventType: 6
  // gives POST_TRANSFER_EVENT, while 7 is past the end and gives UNKNOWN.
  static constexpr const char* kNames[] = {
      "PRE_TRANSFER_EVENT", "TRANSFER_QUEUED", "PRE_FILE_EVENT", "TRANSFER_CANCELLED_EVENT",
      "BANDWIDTH_THROTTLE_EVENT", "RESTART_EVENT", "POST_TRANSFER_EVENT"};
  if (type < 0 || type >= static_cast<int>(std::size(kNames))) return "UNKNOWN";
  return kNames[type];
}

TransferStateEvent::TransferStateEvent(int state, const std::string& transferId)
    : TransferNotification(transferId, TRANSFER_NOTIFICATION_STATE) {
  // Widening through int64_t extends the sign, so a state of -1 is stored as 18446744073709551615.
  setNumber("TransferState", static_cast<uint64_t>(static_cast<int64_t>(state)));
}

const char* TransferStateEvent::stateName(int state) {
  static constexpr const char* kNames[] = {
      "IDLE",         "STARTED",      "CONNECTING", "CONNECTED", "QUEUED", "TRANSFERRING", "DISCONNECTING",
      "DISCONNECTED", "FAILURE",      "CANCELING",  "FAILED",    "CANCELED", "COMPLETED"};
  // The range is tested on both sides before indexing; 0 to 12 are valid, and a new state needs
  // its name at the matching position.
  if (state < 0 || state >= static_cast<int>(std::size(kNames))) return "UNKNOWN";
  return kNames[state];
}

TransferProgress::TransferProgress(const std::string& transferId, uint64_t bytesTransferred,
                                   uint64_t totalBytes, uint64_t percentComplete, uint64_t eta,
                                   uint64_t rateBitsPerSecond, const transfer_progress_stats* stats)
    : TransferNotification(transferId, TRANSFER_NOTIFICATION_PROGRESS) {
  setNumber("bytesTransferred", bytesTransferred);
  setNumber("totalBytes", totalBytes);
  // The clamp also keeps the value within the uint8_t that getPercentComplete returns; 300 would
  // otherwise come back as 44.
  setNumber("percentComplete", std::min<uint64_t>(percentComplete, 100));
  setNumber("ETA", eta);
  setNumber("formattedRate", rateBitsPerSecond);
  // The block is copied, so the caller's pointer need only stay valid during the constructor.
  if (stats != nullptr) stats_ = *stats;
}

// Passing an empty property still stores the key, so getErrorProperty returns an empty text
// instead of throwing std::out_of_range.
TransferError::TransferError(int errorType, const std::string& transferId, const std::string& message)
    : TransferError(errorType, transferId, std::string(), message) {}

TransferError::TransferError(int errorType, const std::string& transferId, const std::string& property,
                             const std::string& message)
    : TransferNotification(transferId, TRANSFER_NOTIFICATION_ERROR) {
  setNumber("error_type", static_cast<uint64_t>(static_cast<int64_t>(errorType)));
  setString("error_message", message);
  setString("error_property", property);
}

const char* TransferError::errorTypeName(int type) {
  struct Entry {
    int type;
    const char* name;
  };
  // Ascending by type; numbers without an entry have the empty name.
  static constexpr Entry kNames[] = {
      {1, "INCOMPLETE_USER_CREDENTIALS"},
      {2, "INVALID_CREDENTIALS"},
      {3, "SPECIFIED_FILE_DOES_NOT_EXIST"},
      {4, "DOWNLOAD_FILES_DO_NOT_EXIST"},
      {5, "NO_FOLDER_CHOSEN_FOR_DOWNLOAD"},
      {7, "CONNECTION_FAILURE"},
      {8, "HOST_NOT_FOUND_ERROR"},
      {9, "INSUFFICIENT_MEMORY"},
      {10, "READ_CHANNEL_ERROR"},
      {11, "WRITE_CHANNEL_ERROR"},
      {12, "DATA_CHANNEL_TO_SERVER_FAILURE"},
      {13, "LOST_HEART_BEAT"},
      {14, "CERTIFICATE_REJECTED"},
      {15, "FILESEQ_NOT_FOUND"},
      {16, "SERVER_MALFORMED_DATA"},
      {17, "UNEXPECTED_DATA"},
      {18, "UNSUPPORTED_TRANSPORT"},
      {19, "AGENT_NAME_TOO_LONG"},
      {20, "INVALID_URL_IN_LIST"},
      {21, "INVALID_DESTINATION_DIR"},
      {22, "UNSUPPORTED_ENCRYPTION_TYPE"},
      {23, "INVALID_FILE_RETRY_COUNT"},
      {24, "INVALID_BANDWIDTH_THROTTLE"},
      {25, "NO_DESTINATION_DIR_DEFINED"},
      {26, "NO_SANDBOX_DEFINED"},
      {27, "EXCEPTION_FILES_PROPERTY_NOTFOUND"},
      {28, "NO_FILES_TO_DOWNLOAD"},
      {29, "FILE_ENTRY_NOT_REG_FILE_OR_DIR"},
      {30, "FILE_ENTRY_CANNOT_BE_OPENED"},
      {31, "UNSUPPORTED_FILE_TYPE"},
      {32, "UNSUPPORTED_FILE_DISPOSITION_REQUEST"},
      {33, "NO_TRUSTED_CA_CERT_CONFIGURED"},
      {34, "INCOMPLETE_AGENT_OR_PROTOCOL_INFO"},
      {35, "ERROR_LOADING_CONFIGURED_CA_CERT"},
      {36, "INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT"},
      {37, "ERROR_CREATING_SSL_CONTEXT"},
      {38, "ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT"},
      {42, "INVALID_TRANSFERCONFIG_PROPERTY"},
      {43, "UNEXPECTED_ERROR"},
      {44, "UNKNOWN_ERROR"},
  };
  // The numbers have gaps, so they cannot index the table directly. lower_bound finds the first
  // entry not below the wanted type and relies on the ascending order.
  const auto it = std::lower_bound(std::begin(kNames), std::end(kNames), type,
                                   [](const Entry& entry, int wanted) { return entry.type < wanted; });
  // A gap lands on the next entry: 6 finds 7 and 40 finds 42, so the type is compared again. Above
  // 44 the search ends past the table, which must be tested before the entry is read.
  if (it == std::end(kNames) || it->type != type) return "";
  return it->name;
}

}  // namespace Plx
