#pragma once
// One transfer of the library: its configuration before it runs. Owned by its facade (Download or
// Upload, Transfer.h), which forwards every operation here under the same name.
//
// Held here: the transfer id (a random version-4 UUID made at construction), the transfer type, the
// property map of full engine keys ("com.tessarin.interactivetransfer.engine." + suffix) to text
// values with its defaults, the file list, the server list, the subfolder and target file name, and
// the per-file compare and filter functions. Values are not examined when set: validation belongs to
// the start of the run. The interface speaks bits per second; the properties hold bytes per second.
//
// Not locked: the host configures a transfer from one thread before it starts it.
//
// Notifications: one signal keyed by TransferNotificationType with a delivery thread of its own.
// Handlers of a kind are called there one at a time, in delivery order and, for one notification, in
// subscription order, all with the same shared object; they must not change it. A listener
// subscription (set*Callback) keeps one listener pointer per kind, replaced by each call, and adds one
// more internal handler per call, which copies the notification into a plain TransferNotification for
// the listener (calling it twice delivers every later notification twice). The host keeps listeners
// alive as long as the transfer exists. Destroying the transfer first runs the deliveries already
// queued.
//
// The run (start, cancel, state, statistics), the transfer's logging and the engine property table
// are not part of this class yet.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/FileManifestEntry.h"
#include "sdk/Server.h"
#include "sdk/TransferHandlers.h"
#include "sdk/TransferNotification.h"

namespace Plx {

// The prefix of every engine property key.
extern const char* const kEnginePropertyPrefix;

// (entry, disposition proposed by the engine) -> the disposition to use.
using FileCompareFunction = std::function<uint32_t(FileManifestEntry&, uint32_t)>;
// (file name) -> whether the file takes part.
using FileFilterFunction = std::function<int(const char*)>;


class TransferImpl {
 public:
  // transferType: 1 download, 0 upload.
  explicit TransferImpl(int transferType);
  TransferImpl(const TransferImpl&) = delete;
  TransferImpl& operator=(const TransferImpl&) = delete;
  virtual ~TransferImpl() = default;

  // "1.1 build DevBuild".
  std::string getVersion() const;
  std::string getTransferId() const { return transferId_; }
  int getTransferType() const { return transferType_; }

  // Generic properties by full key. setProperty: std::invalid_argument "Missing key" for an empty
  // key. getProperty: ValidationException "Missing key", or "Object '" + key + "' not in property
  // list." for an absent key.
  void setProperty(const std::string& key, const std::string& value);
  std::string getProperty(const std::string& key) const;

  // Named text properties; the getters throw as getProperty does.
  void setFileCryptConfig(const std::string& config);  // an empty text is ignored
  std::string getFileCryptConfig() const;
  // Stores the normalised text; ValidationException "Empty server certificate" for an empty one.
  void setCaCertificate(const std::string& pem);
  std::string getCaCertificate() const;
  void setUser(const std::string& user);
  std::string getUser() const;
  void setPassword(const std::string& password);
  std::string getPassword() const;
  void setServiceData(const std::string& data);
  std::string getServiceData() const;
  void setStorageConfig(const std::string& config);
  std::string getStorageConfig() const;
  void setStripTargetPrefix(const std::string& prefix);

  // Counts, rates and switches; the getters never throw and use their defaults.
  void setMaxRestarts(int restarts);
  int getMaxRestarts() const;  // 4 when unset
  void setBandwidthThrottle(uint64_t bitsPerSecond);  // above 17179869183 stores 2147483647
  uint64_t getBandwidthThrottle() const;
  void setUdpCeiling(uint64_t bitsPerSecond);
  uint64_t getUdpCeiling() const;
  void setUdpFloor(uint64_t bitsPerSecond);
  uint64_t getUdpFloor() const;
  void setProbeLb(bool on);
  bool getProbeLb() const;  // "yes" in any case
  void setUdpUsePortRange(bool on);
  bool getUdpUsePortRange() const;  // "yes" in any case
  void setServerSideEncryption(bool on);
  bool isServerSideEncryption() const;  // exactly "yes"

  // Servers: setServers appends one server per host with the entries UDP 0, TCP 0 and HTTP 8080
  // (Server::setHost's std::invalid_argument passes out; servers before the failing host stay).
  void addServer(const Server& server);
  void setServer(const std::string& host);  // an empty host is ignored
  void setServers(const std::vector<std::string>& hosts);
  void clearServers();
  std::vector<Server> getServers() const { return servers_; }

  // Files: setFiles replaces the list, skipping empty names; addFile ignores an empty name;
  // removeFile removes every equal name.
  std::vector<std::string> getFiles() const { return files_; }
  void setFiles(const std::vector<std::string>& files);
  void addFile(const std::string& file);
  void removeFile(const std::string& file);

  // Handed to the engine at the start of the run.
  void setSubfolder(const std::string& subfolder) { subfolder_ = subfolder; }
  std::string getSubfolder() const { return subfolder_; }
  void setTargetFileName(const std::string& name) { targetFileName_ = name; }
  std::string getTargetFileName() const { return targetFileName_; }
  void setFileCompareCallback(FileCompareFunction compare) { compare_ = std::move(compare); }
  void setFileFilterCallback(FileFilterFunction filter) { filter_ = std::move(filter); }
  const FileCompareFunction& fileCompareCallback() const { return compare_; }
  const FileFilterFunction& fileFilterCallback() const { return filter_; }

  // Notification subscriptions.
  SubscriptionHandle addEventHandler(EventHandler handler);
  SubscriptionHandle addProgressHandler(ProgressHandler handler);
  SubscriptionHandle addStateHandler(StateHandler handler);
  SubscriptionHandle addErrorHandler(ErrorHandler handler);
  void setEventCallback(TransferNotificationListener* listener);
  void setProgressCallback(TransferNotificationListener* listener);
  void setStateCallback(TransferNotificationListener* listener);
  void setErrorCallback(TransferNotificationListener* listener);

  // Queues one notification for every handler of its kind (what the run delivers).
  void deliver(const std::shared_ptr<TransferEvent>& event);
  void deliver(const std::shared_ptr<TransferProgress>& progress);
  void deliver(const std::shared_ptr<TransferStateEvent>& state);
  void deliver(const std::shared_ptr<TransferError>& error);

  // Turns the two characters "\n" into a line feed and drops "\r" pairs and carriage returns.
  static std::string normalizePemText(const std::string& text);

 private:
  static std::string key(const char* suffix);
  // The value of a property, or fallback when it is absent.
  std::string valueOr(const char* suffix, const std::string& fallback) const;
  uint64_t rateBits(const char* suffix) const;

  int transferType_;
  std::string transferId_;
  std::vector<std::string> files_;
  std::vector<Server> servers_;
  std::map<std::string, std::string> properties_;
  std::string subfolder_;
  std::string targetFileName_;
  FileCompareFunction compare_;
  FileFilterFunction filter_;
  // Indexed by TransferNotificationType.
  std::atomic<TransferNotificationListener*> listeners_[TRANSFER_NOTIFICATION_STATE + 1] = {};
  // Last, so that it is destroyed first: its queued deliveries still reach the listeners above.
  NotificationSignal signal_;

  template <typename N>
  SubscriptionHandle subscribeListener(TransferNotificationType kind, TransferNotificationListener* listener);
};

// A download: the engine runs in mode "RECEIVE".
class DownloadImpl : public TransferImpl {
 public:
  DownloadImpl() : TransferImpl(1) {}
};

// An upload: the engine runs in mode "SEND"; destination_dir starts as "%zdx_default_directory%".
class UploadImpl : public TransferImpl {
 public:
  UploadImpl();
};

}  // namespace Plx
