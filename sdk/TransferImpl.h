#pragma once
// One transfer of the library: its configuration, its engine property table and what the engine
// reports while it runs. Owned by its facade (Download or Upload, Transfer.h), which forwards every
// operation here under the same name.
//
// Configuration: the transfer id (a random version-4 UUID made at construction), the transfer type,
// the property map of full engine keys ("com.tessarin.interactivetransfer.engine." + suffix) to text
// values with its defaults, the file list, the server list, the subfolder and target file name, the
// log settings and the per-file compare and filter functions. Values are not examined when set: at
// the start, prepareEngineTable copies everything into the engine property table and validate checks
// that table (the last failing check is the one reported). The interface speaks bits per second; the
// properties hold bytes per second. Not locked: the host configures a transfer from one thread
// before it starts it.
//
// Engine reports (onEngineMessage, onEngineNotification) run on engine threads while an attempt runs:
// they change the state by the advance rule (never out of CANCELING or a final state), update the
// statistics record under its mutex and publish events and errors. The engine error table is
// read-only after construction.
//
// Statistics: one record under the statistics mutex; getters return copies. getStatisticsWithFiles
// takes the recursive snapshot mutex first, then the statistics mutex; the network information
// provider's lock nests inside the statistics mutex.
//
// Transfer log: every line of the library goes through log() to the transfer logger, normal lines
// always, verbose lines only while the logger is verbose. The values of the secret properties
// (config::isSecretName of config/SecretProperties.h: password, service_data, storage.config,
// file_crypt_config, any name holding token, key, secret, ...) are replaced by "******" in every line.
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
// The run (TransferImplRun.cpp): start fills and checks the engine table and starts the run thread,
// which holds the run mutex for the whole run and makes attempts (connect through a server connector,
// the engine transfer, the statistics snapshot) with restarts after a cancellable delay, until an
// attempt succeeds, a code that never restarts comes, the restarts run out or a cancel arrives. The
// final state (COMPLETED, CANCELED or FAILED) is settled once: nothing moves a transfer out of a final
// state. Then the run publishes its statistics record (StatisticsPublisher.h: to the endpoint that the
// host's WebApiSettings named when the transfer was made, through the library's current HTTP helper),
// and only after that the final event (POST_TRANSFER_EVENT) and waitForCompletion follow. cancel and
// the bandwidth calls may come from any thread; a cancel also ends the publication's retries, even
// once the final state is settled. Waits go through RunTiming (the restart delay, the short polls of
// cancel and waitForCompletion, the publication's clock and waits). The destructor waits for the end
// of a running run (it does not cancel it); the facade waits before it destroys (joinRun), so that the
// run never meets a half-destroyed object.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AsyncTimer.h"

#include "engine/api/tecl_session_stats.h"
#include "sdk/FileManifestEntry.h"
#include "sdk/NetworkInfoProvider.h"
#include "sdk/RestartPolicy.h"
#include "sdk/RetryTiming.h"
#include "sdk/Server.h"
#include "sdk/TeclLogger.h"
#include "sdk/TransferHandlers.h"
#include "sdk/TransferNotification.h"
#include "sdk/TransferStatistics.h"
#include "sdk/TransferVariableTable.h"
#include "sdk/TransportEngineStats.h"

struct broker_command_info;
struct manifest_item;

namespace Plx {

// The prefix of every engine property key.
extern const char* const kEnginePropertyPrefix;

// (entry, disposition proposed by the engine) -> the disposition to use.
using FileCompareFunction = std::function<uint32_t(FileManifestEntry&, uint32_t)>;
// (file name) -> whether the file takes part.
using FileFilterFunction = std::function<int(const char*)>;
// Wall clock in microseconds since 1970; null means the engine's clock (time_now).
using WallClock = int64_t (*)();

// Engine notification types that reach onEngineNotification.
enum EngineNotificationType : int {
  ENGINE_SESSION_STATUS = 0,
  ENGINE_CONTROL_CHANNEL_STATUS = 1,
  ENGINE_DATA_CHANNEL_STATUS = 2,
  ENGINE_STATISTICS = 3,         // data: tecl_session_stats*
  ENGINE_SERVER_COMMAND = 4,     // data: broker_command_info*
  ENGINE_REMOTE_COMMAND = 5,
  ENGINE_PRE_FILE = 6,           // data: const char*
  ENGINE_PROTOCOL_FALLBACK = 7,  // data: EngineFallbackRecord*
  ENGINE_CONNECTION = 8,         // data: EngineConnectionRecord*
  ENGINE_NAME_COLLISION = 9,     // data: const char*
};

// The engine's record of a protocol connection (type 8); relay equals server when none is used.
struct EngineConnectionRecord {
  int32_t protocol;  // 1 TCP, 2 UDP, 3 HTTP
  char server[128];
  char relay[128];
};

// The engine's record of a protocol fallback warning (type 7).
struct EngineFallbackRecord {
  int32_t kind;  // 1 or 3
  int32_t flag;
};

// What the transfer keeps of a connection: protocol 0..3 (anything else 0), relay empty without one.
struct ConnectedServer {
  int32_t protocol = 0;
  std::string server;
  std::string relay;
};

enum class LogLevel { normal, verbose };

class APIRequestFactory;
class ServerConnector;
class TransferZDXTamer;

// The run's waits: the restart delay of attempt n in milliseconds (default restartDelay), the short
// polls (default a real sleep) and the statistics publication's clock, waits and limits (a wait left
// empty: one that a cancel of the transfer ends).
struct RunTiming {
  DelayProvider restartDelay = Plx::restartDelay;
  std::function<void(int milliseconds)> sleep;
  RetryTiming publication;
};

// The server connector of one attempt (default: createConnectionAddresses and createServerConnector
// over the engine table).
using ConnectorFactory = std::function<std::shared_ptr<ServerConnector>(const TransferVariableTable&)>;


class TransferImpl {
 public:
  // transferType: 1 download, 0 upload.
  // clock: the time stamp's source (null: the engine's clock).
  explicit TransferImpl(int transferType, WallClock clock = nullptr);
  TransferImpl(const TransferImpl&) = delete;
  TransferImpl& operator=(const TransferImpl&) = delete;
  virtual ~TransferImpl();

  // The run. start: 0 once the run thread exists; ValidationException "There is already an active
  // transfer" while a run is active or after one has run (a transfer runs once); the validation's
  // ValidationException (after an INVALID_TRANSFERCONFIG_PROPERTY error notification); std::system_error
  // when no thread can be made (the state becomes FAILED). cancel: 1 when already cancelled or over,
  // else 0 or the engine adapter's result. waitForCompletion returns when no run is active.
  int start();
  int cancel();
  void waitForCompletion();
  void setRunTiming(RunTiming timing) { timing_ = std::move(timing); }
  void setConnectorFactory(ConnectorFactory factory) { connectorFactory_ = std::move(factory); }
  // The engine adapter (made by the first start).
  const std::shared_ptr<TransferZDXTamer>& engine() const { return engine_; }
  // True on this transfer's run thread or notification delivery thread, where it must not be destroyed
  // (the facade moves its destruction to a thread of its own there).
  bool isOwnThread() const;
  // Waits for the end of the run thread, if one was started (on the run thread itself it lets it go).
  // Whoever destroys a transfer calls it first: the run calls the transfer's virtual functions up to
  // its last step, so no destructor of it may begin before the run thread has ended.
  void joinRun();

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

  // Logging settings. setVerboseLogging also sets property logging ("finer" or "info").
  bool isVerboseLogging() const { return logger_->isVerbose() != 0; }
  void setVerboseLogging(bool on);
  // The log file name becomes prefix + the construction time stamp.
  void setLogFilePrefix(const std::string& prefix);
  std::string getLogFileName() const { return logFileName_; }
  std::string getTimestamp() const { return timestamp_; }
  // Stores the folder and creates it (one level): 0 created, -1 not (for example when it exists).
  int setLogDirectory(const std::string& folder);
  // The folder; when none was set, the engine table's logging.path (stored as the folder).
  std::string getLogPath();
  void setLogHandler(LogHandler handler) { logger_->setLogHandler(std::move(handler)); }
  void setLogSink(TransferLogSink* sink) { logger_->setLogSink(sink); }
  void setVerboseLogHandler(LogHandler handler) { logger_->setVerboseLogHandler(std::move(handler)); }
  void setVerboseLogSink(TransferLogSink* sink) { logger_->setVerboseLogSink(sink); }
  // The logger's verbose flag := property logging is exactly "finer" or "finest" (the run calls it).
  void syncVerboseLogging();
  const std::shared_ptr<TeclLogger>& logger() const { return logger_; }

  // http.proxy_host and http.proxy_port, straight in the engine table (an empty value keeps the old
  // one). getHttpProxy: host + ":" + port, the empty text without a host.
  void setHttpProxy(const std::string& host, const std::string& port);
  std::string getHttpProxy() const;

  // State and statistics.
  int getState() const { return state_.load(); }
  TransferStatistics getStatistics();
  TransferStatistics getStatisticsWithFiles();

  // Start of the run: copy the map and the lists into the engine table, then check it. validate
  // throws ValidationException (property and message) and may write user and password "-".
  void prepareEngineTable();
  void validate();
  const std::shared_ptr<TransferVariableTable>& variableTable() const { return table_; }

  // Engine hooks (engine threads). `severity` 0 is an error that ends the transfer (a file that cannot
  // be written, a count that does not match); the first such report of an attempt is kept. A run that
  // fails without any error notification then delivers one (UNEXPECTED_ERROR with that report's
  // text) before its final event, so the host learns why it failed.
  void onEngineMessage(int code, const char* text, int severity = 1);
  // value: the state number for types 0..2, else the address of the record or text (or 0).
  void onEngineNotification(int type, uint64_t value);
  // Publishing; events of types 0..2 are dropped from CANCELING on.
  void emitEvent(int type, const std::map<std::string, std::string>& properties, const std::string& message);
  void emitRestartEvent();
  void emitFinalEvent(int state);
  void onConnected(const ConnectedServer& server);

  // Statistics record maintenance (run thread and engine threads).
  void updateStatistics(const tecl_session_stats* block);
  void onStatistics(const tecl_session_stats& block);
  void setProgressEnabled(bool on) { progressOn_.store(on); }
  bool isProgressEnabled() const { return progressOn_.load(); }
  void setCurrentRetry(uint16_t retry);
  void setExitCode(uint16_t code);
  void setSavedFileResults(std::vector<FileResult> results);

  std::string getHostName() const;
  std::string getHostAddress();
  NetworkConnectionInfo getNetworkInfo();

  // Writes one line of the transfer log with the secrets masked.
  void log(LogLevel level, const std::string& text) const;
  void logf(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // The text with every secret property value replaced by "******".
  std::string maskSecrets(const std::string& text) const;

  // Turns the two characters "\n" into a line feed and drops "\r" pairs and carriage returns.
  static std::string normalizePemText(const std::string& text);
  // Throws ValidationException for a text without both markers or whose first certificate the TLS
  // library cannot read.
  static void validatePemCertificate(const std::string& normalized);
  // Throws std::exception for a configuration whose key, IV or cipher cannot be set up.
  static void validateFileCryptConfig(const std::string& json);
  // "-YYYY-MM-DD-hh-mm-ss-uuuuuu.pid" in local time.
  static std::string makeTimestamp(int64_t microsecondsSince1970);

  // Engine error table row: error type and text (empty: the engine's own text).
  struct EngineErrorRow {
    int errorType;
    const char* text;
  };

 protected:
  // The live session's per-file results; false when there is no live session (the run's engine
  // adapter provides them).
  virtual bool liveFileResults(std::vector<FileResult>* results);
  // State changes: advance (not out of CANCELING or a final state) and exchange, both notify.
  void advanceState(int state);
  void exchangeState(int state);
  // Exchanges to state unless the state is final (FAILED, CANCELED, COMPLETED) or already state;
  // notifies and returns true when it changed.
  bool settleState(int state);

 private:
  static std::string key(const char* suffix);
  void refreshStatistics();
  void validateServers(const std::string& json);
  void validateCaCertificate(const std::string& text);
  void publishError(int errorType, const std::string& message);
  void onServerCommand(const broker_command_info& command);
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
  std::map<int, EngineErrorRow> errorTable_;
  std::atomic<int> state_{IDLE};
  std::atomic<bool> progressOn_{true};
  std::recursive_mutex snapshotMutex_;
  std::mutex statisticsMutex_;
  TransferStatistics statistics_;
  std::vector<FileResult> savedFileResults_;
  std::string connectedServer_;
  std::string timestamp_;
  std::string logFilePrefix_ = "plx_sdk";
  std::string logFileName_;
  std::string logDirectory_;
  WallClock clock_;
  std::shared_ptr<TransferVariableTable> table_;
  std::shared_ptr<TeclLogger> logger_;
  TransportEngineStats progress_;
  // The run.
  std::mutex runMutex_;
  std::thread runThread_;
  std::atomic<std::thread::id> runThreadId_{};
  std::atomic<bool> cancelRequested_{false};
  // The first fatal engine report of the current attempt, and whether an error was delivered.
  std::mutex failureMutex_;
  std::string failureReport_;
  std::atomic<bool> errorDelivered_{false};
  AsyncTimer restartTimer_;
  RunTiming timing_;
  ConnectorFactory connectorFactory_;
  // The statistics endpoint and omit list of the host's WebApiSettings when the transfer was made.
  std::shared_ptr<const APIRequestFactory> requestFactory_;
  std::shared_ptr<TransferZDXTamer> engine_;
  manifest_item* savedRestartList_ = nullptr;  // owned until handed to a session
  tecl_session_stats savedBlock_{};
  // Indexed by TransferNotificationType.
  std::atomic<TransferNotificationListener*> listeners_[TRANSFER_NOTIFICATION_STATE + 1] = {};
  // Last, so that it is destroyed first: its queued deliveries still reach the listeners above.
  NotificationSignal signal_;

  void runAttempts();
  int performAttempt();
  // At the end of every run that got through its attempts, before the final event.
  void publishStatistics();
  // A wait between the publication's attempts: false when the transfer is cancelled.
  bool waitUnlessCancelled(std::chrono::milliseconds duration);
  void setFinalState(int code, const tecl_session_stats& snapshot);
  // The attempt's final statistics (its session's restart list counted), kept as the statistics
  // record once the session is destroyed; zero without a session.
  tecl_session_stats takeStatisticsSnapshot();
  void pause(int milliseconds);
  // A throttle set while a run is active goes to the engine session at once.
  void applyLiveThrottle();

  template <typename N>
  SubscriptionHandle subscribeListener(TransferNotificationType kind, TransferNotificationListener* listener);
};

// A download: the engine runs in mode "RECEIVE".
class DownloadImpl : public TransferImpl {
 public:
  explicit DownloadImpl(WallClock clock = nullptr) : TransferImpl(1, clock) {}
};

// An upload: the engine runs in mode "SEND"; destination_dir starts as "%zdx_default_directory%".
class UploadImpl : public TransferImpl {
 public:
  explicit UploadImpl(WallClock clock = nullptr);
};

}  // namespace Plx
