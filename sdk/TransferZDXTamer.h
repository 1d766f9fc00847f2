#pragma once
// The engine adapter of one transfer: the only place where the SDK drives an engine session. It owns
// at most one session at a time, created by connect for every connection attempt and destroyed when
// the attempt is wound up (destroySession), by the next createSession, or by the destructor.
//
// Threads: the run thread makes every session call. cancel, setBandwidth and hasSession may come from
// other threads (registered with the engine): the session handle is guarded by one mutex that
// createSession, destroySession and those three hold, so they never meet a session being destroyed.
// The mutex is never held across runSession or performTransfer, which a cancel must interrupt. The
// cancel flag is set once, by compare-and-exchange, and never cleared: later connects return 1 without
// contacting a server, and a later cancel returns 1.
//
// connect results: 0 logged on; 1 no session (or cancelled first); 2 every fallback entry tried; 3 the
// connection failed; any other value is the load-balancer probe's (63 stays 63). connect passes on the
// exceptions of the content-encryption chain's construction (a malformed file_crypt_config).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/log_store.h"
#include "engine/platform/tecl_callbacks.h"
#include "sdk/CteIoBridge.h"
#include "sdk/ITransferEngine.h"
#include "sdk/TeclLogger.h"
#include "sdk/TransferVariableTable.h"

struct manifest_item;
struct msg_system;
struct prop_table;
struct tecl_session;
struct tecl_session_stats;

namespace Plx {

// The client context record the engine hands back to the notification function: {object, function}.
struct EngineClientContext {
  void* object;
  void (*notify)(EngineClientContext* record, int32_t type, int64_t value1, int64_t value2);
};

// (notification type, value 1, value 2), on engine threads.
using EngineNotificationHandler = std::function<void(int32_t, int64_t, int64_t)>;
// (message code, severity, text), on engine threads.
using EngineMessageHandler = std::function<void(int32_t, int32_t, const char*)>;

class TransferZDXTamer : public ITransferEngine {
 public:
  explicit TransferZDXTamer(std::shared_ptr<TransferVariableTable> table);
  TransferZDXTamer(const TransferZDXTamer&) = delete;
  TransferZDXTamer& operator=(const TransferZDXTamer&) = delete;
  ~TransferZDXTamer() override;

  // ITransferEngine.
  int connect(const std::string& urlList) override;
  // Replaces property ca_certificate; an empty text removes it.
  void setCaCertificate(const std::string& pem) override;

  void createSession(prop_table* properties);
  void destroySession();
  bool hasSession();
  // Passes of tecl_session_run while the result is 1 and no cancel came; 1 without a pass after one.
  int runSession(prop_table* copy);
  int performTransfer();
  // 1 when already cancelled; else 0, after cancelling the session if there is one.
  int cancel();
  // Bits per second the engine applied (its bytes per second times 8); 0 without a session or result.
  uint64_t setBandwidth(uint32_t bytesPerSecond);
  int probeLoadBalancer();

  // Installed before the session is created; called on engine threads.
  void setHandlers(EngineNotificationHandler notification, EngineMessageHandler message = {});

  // The upload's file filter for the next session (non-zero: keep), called on engine threads for each
  // entry of a source walk. An empty path, or no filter, keeps the entry.
  void setFileFilter(std::function<uint32_t(const char*)> filter);
  bool acceptWalkEntry(const char* path) const;

  // Engine logging of the next session (no session may exist). With a folder: the engine's messages
  // and, when verbose, its trace lines go to folder + "/" + baseName + ".log" (truncated), and no line
  // reaches a logger. Without one: every line goes to the logger (not owned; the transfer keeps it
  // alive), normal lines with log and channel lines with logVerbose. Engine messages are written to
  // the log even when it is not enabled.
  void setLogFile(const std::string& folder, const std::string& baseName);
  void setLogger(TeclLogger* logger, const std::string& baseName);
  // Winding up an attempt and restarts (the saved restart list belongs to the caller until it is handed
  // back with setCompletionList).
  void waitForIdleStreams();
  manifest_item* getRestartList();
  int setCompletionList(manifest_item* list);
  void finalizeStatistics(manifest_item* list);
  void computeStatistics(tecl_session_stats* stats, manifest_item* list);
  // The session's statistics (zero without a session), with the chain's disk read time in
  // caller_field (microseconds).
  void getSessionStatistics(tecl_session_stats* stats);
  bool isManifestDone();
  bool isProbeLbEnabled() const;

  // "finest": verbose and channel trace; "fine" or "finer": verbose; anything else neither (exact text).
  void setLoggingLevel(const std::string& level);
  bool isVerbose() const { return verbose_; }
  bool isChannelTrace() const { return channelTrace_; }
  const std::string& logBaseName() const { return logBaseName_; }
  void setLogBaseName(const std::string& name) { logBaseName_ = name; }

  // The name of an engine file disposition code.
  static const char* fileStatusName(uint8_t disposition);

  // The chain of the current session; null before the first connect.
  const std::shared_ptr<tessarin::cte_file_io_adapter>& fileIo() const { return fileIo_; }
  tessarin::cte_io_filter_attribute_list buildFilterAttributes() const;

 private:
  std::shared_ptr<tessarin::cte_file_io_adapter> createFileIo(tecl_session* session);
  tecl_session* session();

  void setupLogging(const std::string& folder, const std::string& baseName, TeclLogger* logger);
  void freeLogging();
  static void engineMessageCallback(void* user, int32_t code, int32_t severity, const char* text, int32_t length);
  static void engineLogLineCallback(log_store_sink* sink, int32_t channel, const char* line);
  static int32_t walkEntryCallback(tecl_session* session, const char* path, const fs_stat_record* status, int32_t flags);
  static void engineNotificationCallback(EngineClientContext* record, int32_t type, int64_t value1, int64_t value2);

  std::shared_ptr<TransferVariableTable> table_;
  EngineClientContext context_{nullptr, nullptr};
  EngineNotificationHandler notification_;
  EngineMessageHandler message_;
  std::function<uint32_t(const char*)> filter_;
  tecl_callbacks callbacks_{};
  log_store_sink lineSink_{nullptr, nullptr};
  log_store* mainLog_ = nullptr;
  msg_system* messages_ = nullptr;
  std::mutex sessionMutex_;
  tecl_session* session_ = nullptr;
  std::shared_ptr<tessarin::cte_file_io_adapter> fileIo_;
  std::atomic<bool> cancelled_{false};
  bool verbose_ = false;
  bool channelTrace_ = false;
  int32_t connectTimeout_ = 30;
  std::string logBaseName_;
};

}  // namespace Plx
