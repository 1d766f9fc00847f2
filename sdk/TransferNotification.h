#pragma once
// A transfer's notifications: events, state changes, progress and errors. Each is the transfer id
// plus an ordered map of keyed values, each value either an unsigned 64-bit number or a text.
//
// A notification is built completely on the producing thread and then only read: the transfer hands
// the same shared object to every subscribed handler, so handlers must not change it. Listeners get a
// plain TransferNotification copied from it, which keeps the name, the kind and every property (but
// not the network statistics block of a progress notification).
//
// Reading a key the notification does not hold throws std::out_of_range "INVALID KEY ENTRY: " + key;
// reading a text as a number throws std::bad_cast. The name tables are constants.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "sdk/TransferProgressStats.h"

namespace Plx {

// The kind of a notification, and the key of its subscriptions.
enum TransferNotificationType : int {
  TRANSFER_NOTIFICATION_NONE = 0,
  TRANSFER_NOTIFICATION_PROGRESS = 1,
  TRANSFER_NOTIFICATION_ERROR = 2,
  TRANSFER_NOTIFICATION_EVENT = 3,
  TRANSFER_NOTIFICATION_STATE = 4,
};

enum TransferEventType : int {
  PRE_TRANSFER_EVENT = 0,
  TRANSFER_QUEUED = 1,
  PRE_FILE_EVENT = 2,
  TRANSFER_CANCELLED_EVENT = 3,
  BANDWIDTH_THROTTLE_EVENT = 4,
  RESTART_EVENT = 5,
  POST_TRANSFER_EVENT = 6,
};

// 10, 11 and 12 are final; 8 is the failure of one attempt, 9 a cancel in progress.
enum TransferState : int {
  IDLE = 0,
  STARTED = 1,
  CONNECTING = 2,
  CONNECTED = 3,
  QUEUED = 4,
  TRANSFERRING = 5,
  DISCONNECTING = 6,
  DISCONNECTED = 7,
  FAILURE = 8,
  CANCELING = 9,
  FAILED = 10,
  CANCELED = 11,
  COMPLETED = 12,
};

enum TransferErrorType : int {
  INCOMPLETE_USER_CREDENTIALS = 1,
  INVALID_CREDENTIALS = 2,
  SPECIFIED_FILE_DOES_NOT_EXIST = 3,
  DOWNLOAD_FILES_DO_NOT_EXIST = 4,
  NO_FOLDER_CHOSEN_FOR_DOWNLOAD = 5,
  CONNECTION_FAILURE = 7,
  HOST_NOT_FOUND_ERROR = 8,
  INSUFFICIENT_MEMORY = 9,
  READ_CHANNEL_ERROR = 10,
  WRITE_CHANNEL_ERROR = 11,
  DATA_CHANNEL_TO_SERVER_FAILURE = 12,
  LOST_HEART_BEAT = 13,
  CERTIFICATE_REJECTED = 14,
  FILESEQ_NOT_FOUND = 15,
  SERVER_MALFORMED_DATA = 16,
  UNEXPECTED_DATA = 17,
  UNSUPPORTED_TRANSPORT = 18,
  AGENT_NAME_TOO_LONG = 19,
  INVALID_URL_IN_LIST = 20,
  INVALID_DESTINATION_DIR = 21,
  UNSUPPORTED_ENCRYPTION_TYPE = 22,
  INVALID_FILE_RETRY_COUNT = 23,
  INVALID_BANDWIDTH_THROTTLE = 24,
  NO_DESTINATION_DIR_DEFINED = 25,
  NO_SANDBOX_DEFINED = 26,
  EXCEPTION_FILES_PROPERTY_NOTFOUND = 27,
  NO_FILES_TO_DOWNLOAD = 28,
  FILE_ENTRY_NOT_REG_FILE_OR_DIR = 29,
  FILE_ENTRY_CANNOT_BE_OPENED = 30,
  UNSUPPORTED_FILE_TYPE = 31,
  UNSUPPORTED_FILE_DISPOSITION_REQUEST = 32,
  NO_TRUSTED_CA_CERT_CONFIGURED = 33,
  INCOMPLETE_AGENT_OR_PROTOCOL_INFO = 34,
  ERROR_LOADING_CONFIGURED_CA_CERT = 35,
  INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT = 36,
  ERROR_CREATING_SSL_CONTEXT = 37,
  ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT = 38,
  INVALID_TRANSFERCONFIG_PROPERTY = 42,
  UNEXPECTED_ERROR = 43,
  UNKNOWN_ERROR = 44,
};

class TransferNotification {
 public:
  using Value = std::variant<uint64_t, std::string>;
  using Properties = std::map<std::string, Value>;

  // A base notification of kind 0.
  explicit TransferNotification(std::string name);
  TransferNotification(const TransferNotification&) = default;
  TransferNotification& operator=(const TransferNotification&) = default;
  virtual ~TransferNotification();

  // The transfer id.
  virtual std::string name() const;
  // The value as text; a number as its unsigned decimal text.
  virtual std::string getString(const std::string& key) const;
  // The value when it is a number; std::bad_cast for a text.
  virtual uint64_t getNumber(const std::string& key) const;
  // Insert or replace; the new value's type replaces the old one's.
  virtual void setNumber(const std::string& key, uint64_t value);
  virtual void setString(const std::string& key, const std::string& value);

  std::string getValue(const std::string& key) const { return getString(key); }
  int kind() const { return kind_; }
  const Properties& properties() const { return properties_; }

 protected:
  TransferNotification(std::string name, int kind) : name_(std::move(name)), kind_(kind) {}

 private:
  const Value& find(const std::string& key) const;

  std::string name_;
  Properties properties_;
  int kind_ = TRANSFER_NOTIFICATION_NONE;
};

// Kind 3: "event_type" (number), "event_message" (text), then every extra as a text, in key order (an
// extra named "event_type" or "event_message" replaces the value set before).
class TransferEvent : public TransferNotification {
 public:
  TransferEvent(int eventType, const std::string& transferId,
                const std::map<std::string, std::string>& extras, const std::string& message);
  uint64_t getEventType() const { return getNumber("event_type"); }
  std::string getEventMessage() const { return getString("event_message"); }
  // The type's name, "UNKNOWN" for any other value.
  static const char* eventTypeName(int type);
};

// Kind 4: "TransferState" (number).
class TransferStateEvent : public TransferNotification {
 public:
  TransferStateEvent(int state, const std::string& transferId);
  uint64_t getState() const { return getNumber("TransferState"); }
  // The state's name, "UNKNOWN" for any other value.
  static const char* stateName(int state);
};

// Kind 1: "bytesTransferred", "totalBytes", "percentComplete", "ETA" (seconds) and "formattedRate"
// (bits per second, a number despite its name), plus the network statistics block (all zero when
// none is given). The percentage is clamped to 100.
class TransferProgress : public TransferNotification {
 public:
  TransferProgress(const std::string& transferId, uint64_t bytesTransferred, uint64_t totalBytes,
                   uint64_t percentComplete, uint64_t eta, uint64_t rateBitsPerSecond,
                   const transfer_progress_stats* stats = nullptr);
  uint64_t getBytesTransferred() const { return getNumber("bytesTransferred"); }
  uint64_t getTotalBytes() const { return getNumber("totalBytes"); }
  uint8_t getPercentComplete() const { return static_cast<uint8_t>(getNumber("percentComplete")); }
  uint64_t getEta() const { return getNumber("ETA"); }
  uint64_t getFormattedRate() const { return getNumber("formattedRate"); }
  const transfer_progress_stats& networkStats() const { return stats_; }

 private:
  transfer_progress_stats stats_{};
};

// Kind 2: "error_type" (number), "error_message" and "error_property" (texts; the property is empty
// with the first constructor).
class TransferError : public TransferNotification {
 public:
  TransferError(int errorType, const std::string& transferId, const std::string& message);
  TransferError(int errorType, const std::string& transferId, const std::string& property,
                const std::string& message);
  uint64_t getErrorType() const { return getNumber("error_type"); }
  std::string getErrorMessage() const { return getString("error_message"); }
  std::string getErrorProperty() const { return getString("error_property"); }
  // The type's name; the empty text for a number without one.
  static const char* errorTypeName(int type);
};

}  // namespace Plx
