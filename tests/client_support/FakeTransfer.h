#pragma once
// FakeTransfer: a scriptable stand-in for a library transfer (Plx::Transfer), for the tests of the
// client's transfer layers and of everything that drives them.
//
// Recording: every operation appends one Call (its name and its arguments as text, joined with ", ")
// under the fake's mutex, on the caller's thread; callCount and calls read them from any thread.
// Handler and listener registrations record their name with empty arguments.
//
// Results: an operation that answers something answers its scripted result (setResult, text
// converted to the return type: numbers in decimal, flags "true"/"false", lists one element per line,
// servers one host per line) or, unscripted, a fixed default (the empty text, 0, false, no element;
// getTransferId answers "fake-transfer"; getState the fake's own state). getStatistics and
// getStatisticsWithFiles answer setStatistics' record (getStatistics without the files). A failure
// set with failNext is thrown by the next call of that operation, after it was recorded.
//
// Notifications: handlers of the four kinds are kept in one asynchronous signal, so the fake delivers
// as the library does: on one delivery thread of its own, one notification at a time, all kinds in
// the order they were raised, each handler of a kind in subscription order with the same shared
// object. deliver() raises one at once from any thread; drain() waits until every delivery queued so
// far has run (not from the delivery thread). A handler that throws is logged and the next one runs.
//
// The run: start() records, throws a scripted failure or, for a second start, ValidationException
// "There is already an active transfer"; otherwise it moves IDLE to STARTED and begins the run thread.
// holdRun() makes the next run wait at its beginning until releaseRun(). The run follows the library's
// end-of-run rule: when the state is CANCELING or later as the thread begins (a transfer cancelled
// before it was started), it raises nothing at all (no POST_TRANSFER_EVENT). Otherwise it raises the
// scripted notifications in order, stopping early when a cancel arrives, then the final state
// (CANCELED after a cancel, otherwise the scripted ending's state), and last one POST_TRANSFER_EVENT
// with "status", "transferSize" and "destination" (unless the ending says post = false). cancel(): 1
// on a final state; IDLE becomes CANCELED; otherwise, as the library's cancel waits while the state is
// STARTED, it waits until the run thread has begun (so a started transfer always raises its end),
// then the state becomes CANCELING (raised) unless the run has reached its final state meanwhile (1),
// and the run is asked to stop; answers 0.
// waitForCompletion() returns once the run has ended (at once when none began).
//
// The destructor waits for the run to end and then for every queued delivery, as the library's does.
// Released on its own run or delivery thread (a handler let go of the last owner), it leaves the
// thread to finish on its own instead.

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/Transfer.h"

namespace client_test {

struct Call {
  std::string operation;
  std::string arguments;
  bool operator==(const Call& other) const { return operation == other.operation && arguments == other.arguments; }
};

// How a run ends when it is not cancelled.
struct RunEnding {
  int state = Plx::COMPLETED;
  std::string status = "SUCCESS";
  std::string transferSize = "0";
  std::string destination = "/";
  bool post = true;
};

class FakeTransfer : public Plx::Transfer {
 public:
  FakeTransfer();
  ~FakeTransfer() override;

  // --- what the test scripts and reads
  std::vector<Call> calls() const;
  int callCount(const std::string& operation) const;
  void clearCalls();
  void setResult(const std::string& operation, const std::string& value);
  void failNext(const std::string& operation, std::exception_ptr failure);
  void setStatistics(const Plx::TransferStatistics& statistics);
  void setRunScript(std::vector<std::shared_ptr<Plx::TransferNotification>> notifications);
  void setRunEnding(const RunEnding& ending);
  void holdRun();
  void releaseRun();
  // Raises one notification (any of the four kinds) for its handlers.
  void deliver(const std::shared_ptr<Plx::TransferNotification>& notification);
  void drain();
  bool isDeliveryThread() const;
  // What the last setFileCompareCallback / setFileFilterCallback installed.
  Plx::FileCompareFunction compareCallback() const;
  Plx::FileFilterFunction filterCallback() const;
  // Handlers registered per kind (TransferNotificationType).
  std::size_t handlerCount(Plx::TransferNotificationType kind) const;

  // --- Plx::Transfer
  std::string getVersion() override;
  void setFileCryptConfig(const std::string& config) override;
  std::string getFileCryptConfig() override;
  std::string getTransferId() override;
  std::string getCaCertificate() override;
  void setCaCertificate(const std::string& pem) override;
  std::string getUser() override;
  void setUser(const std::string& user) override;
  std::string getPassword() override;
  void setPassword(const std::string& password) override;
  void addServer(const Plx::Server& server) override;
  void setServer(const std::string& host) override;
  void setServers(const std::vector<std::string>& hosts) override;
  void clearServers() override;
  std::vector<Plx::Server> getServers() override;
  std::vector<std::string> getFiles() override;
  void setFiles(const std::vector<std::string>& files) override;
  void addFile(const std::string& file) override;
  void removeFile(const std::string& file) override;
  std::string getServiceData() override;
  std::string getStorageConfig() override;
  void setServiceData(const std::string& data) override;
  void setStorageConfig(const std::string& config) override;
  void setMaxRestarts(int restarts) override;
  int getMaxRestarts() override;
  void setBandwidthThrottle(uint64_t bitsPerSecond) override;
  uint64_t getBandwidthThrottle() override;
  void setUdpCeiling(uint64_t bitsPerSecond) override;
  uint64_t getUdpCeiling() override;
  void setUdpFloor(uint64_t bitsPerSecond) override;
  uint64_t getUdpFloor() override;
  bool isVerboseLogging() override;
  void setVerboseLogging(bool on) override;
  void setLogFilePrefix(const std::string& prefix) override;
  std::string getLogFileName() override;
  int setLogDirectory(const std::string& folder) override;
  std::string getLogPath() override;
  void setLogHandler(Plx::LogHandler handler) override;
  void setLogSink(Plx::TransferLogSink* sink) override;
  void setVerboseLogHandler(Plx::LogHandler handler) override;
  void setVerboseLogSink(Plx::TransferLogSink* sink) override;
  void setProperty(const std::string& key, const std::string& value) override;
  std::string getProperty(const std::string& key) override;
  int getState() override;
  int start() override;
  int cancel() override;
  void waitForCompletion() override;
  Plx::TransferStatistics getStatistics() override;
  Plx::TransferStatistics getStatisticsWithFiles() override;
  Plx::SubscriptionHandle addEventHandler(Plx::EventHandler handler) override;
  void setEventCallback(Plx::TransferNotificationListener* listener) override;
  Plx::SubscriptionHandle addProgressHandler(Plx::ProgressHandler handler) override;
  void setProgressCallback(Plx::TransferNotificationListener* listener) override;
  Plx::SubscriptionHandle addStateHandler(Plx::StateHandler handler) override;
  void setStateCallback(Plx::TransferNotificationListener* listener) override;
  Plx::SubscriptionHandle addErrorHandler(Plx::ErrorHandler handler) override;
  void setErrorCallback(Plx::TransferNotificationListener* listener) override;
  void setStripTargetPrefix(const std::string& prefix) override;
  void setProbeLb(bool on) override;
  bool getProbeLb() override;
  bool getUdpUsePortRange() override;
  void setUdpUsePortRange(bool on) override;
  void setSubfolder(const std::string& subfolder) override;
  void setTargetFileName(const std::string& name) override;
  void setHttpProxy(const std::string& host, const std::string& port) override;
  std::string getHttpProxy() override;
  void setServerSideEncryption(bool on) override;
  bool isServerSideEncryption() override;
  void setFileCompareCallback(Plx::FileCompareFunction compare) override;
  void setFileFilterCallback(Plx::FileFilterFunction filter) override;
  bool isGenerateManifest() override;

 private:
  struct Shared;

  // Records the call, then throws its scripted failure if one is set.
  void record(const std::string& operation, const std::string& arguments = std::string());
  std::string result(const std::string& operation, const std::string& fallback = std::string()) const;
  template <typename N>
  Plx::SubscriptionHandle subscribeHandler(Plx::TransferNotificationType kind,
                                           std::function<void(const std::shared_ptr<N>&)> handler);

  std::shared_ptr<Shared> shared_;
  std::thread runThread_;
};

// Notifications with the values the library gives them.
std::shared_ptr<Plx::TransferEvent> makeEvent(int type, const std::string& message = std::string(),
                                              const std::map<std::string, std::string>& values = {},
                                              const std::string& transferId = "fake-transfer");
std::shared_ptr<Plx::TransferStateEvent> makeState(int state, const std::string& transferId = "fake-transfer");
std::shared_ptr<Plx::TransferError> makeError(int type, const std::string& message,
                                              const std::string& property = std::string(),
                                              const std::string& transferId = "fake-transfer");
std::shared_ptr<Plx::TransferProgress> makeProgress(uint64_t bytes, uint64_t total, uint64_t percent = 0,
                                                    const std::string& transferId = "fake-transfer");

}  // namespace client_test
