#pragma once
// One transfer as the library offers it to a host: configuration of properties, credentials,
// servers, files, rates and switches. Texts are passed as const references and returned by value;
// rates are bits per second.
//
// Implemented by the facade Transfer (and, through it, Download and Upload) and by the host's
// decorators, which keep the operation order and override or forward each operation.
//
// The run: start once (0 when the run thread exists), then waitForCompletion, or cancel followed by
// waitForCompletion; read the result from the state notifications, getState and getStatistics.

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/Server.h"
#include "sdk/TeclLogger.h"
#include "sdk/TransferHandlers.h"
#include "sdk/TransferStatistics.h"

namespace Plx {

class ITransfer {
 public:
  virtual ~ITransfer() = default;
  virtual std::string getVersion() = 0;
  virtual void setFileCryptConfig(const std::string& config) = 0;
  virtual std::string getFileCryptConfig() = 0;
  virtual std::string getTransferId() = 0;
  virtual std::string getCaCertificate() = 0;
  virtual void setCaCertificate(const std::string& pem) = 0;
  virtual std::string getUser() = 0;
  virtual void setUser(const std::string& user) = 0;
  virtual std::string getPassword() = 0;
  virtual void setPassword(const std::string& password) = 0;
  virtual void addServer(const Server& server) = 0;
  virtual void setServer(const std::string& host) = 0;
  virtual void setServers(const std::vector<std::string>& hosts) = 0;
  virtual void clearServers() = 0;
  virtual std::vector<Server> getServers() = 0;
  virtual std::vector<std::string> getFiles() = 0;
  virtual void setFiles(const std::vector<std::string>& files) = 0;
  virtual void addFile(const std::string& file) = 0;
  virtual void removeFile(const std::string& file) = 0;
  virtual std::string getServiceData() = 0;
  virtual std::string getStorageConfig() = 0;
  virtual void setServiceData(const std::string& data) = 0;
  virtual void setStorageConfig(const std::string& config) = 0;
  virtual void setMaxRestarts(int restarts) = 0;
  virtual int getMaxRestarts() = 0;
  virtual void setBandwidthThrottle(uint64_t bitsPerSecond) = 0;
  virtual uint64_t getBandwidthThrottle() = 0;
  virtual void setUdpCeiling(uint64_t bitsPerSecond) = 0;
  virtual uint64_t getUdpCeiling() = 0;
  virtual void setUdpFloor(uint64_t bitsPerSecond) = 0;
  virtual uint64_t getUdpFloor() = 0;
  virtual bool isVerboseLogging() = 0;
  // Also sets property logging to "finer" (true) or "info" (false).
  virtual void setVerboseLogging(bool on) = 0;
  virtual void setLogFilePrefix(const std::string& prefix) = 0;
  virtual std::string getLogFileName() = 0;
  // Creates the folder (one level): 0 created, -1 not created.
  virtual int setLogDirectory(const std::string& folder) = 0;
  virtual std::string getLogPath() = 0;
  virtual void setLogHandler(LogHandler handler) = 0;
  virtual void setLogSink(TransferLogSink* sink) = 0;
  virtual void setVerboseLogHandler(LogHandler handler) = 0;
  virtual void setVerboseLogSink(TransferLogSink* sink) = 0;
  // An empty key is ignored.
  virtual void setProperty(const std::string& key, const std::string& value) = 0;
  // The empty text for an empty or unknown key.
  virtual std::string getProperty(const std::string& key) = 0;
  // The current TransferState.
  virtual int getState() = 0;
  virtual int start() = 0;
  virtual int cancel() = 0;
  virtual void waitForCompletion() = 0;
  // A copy of the statistics record; getStatistics leaves files empty.
  virtual TransferStatistics getStatistics() = 0;
  virtual TransferStatistics getStatisticsWithFiles() = 0;
  virtual SubscriptionHandle addEventHandler(EventHandler handler) = 0;
  virtual void setEventCallback(TransferNotificationListener* listener) = 0;
  virtual SubscriptionHandle addProgressHandler(ProgressHandler handler) = 0;
  virtual void setProgressCallback(TransferNotificationListener* listener) = 0;
  virtual SubscriptionHandle addStateHandler(StateHandler handler) = 0;
  virtual void setStateCallback(TransferNotificationListener* listener) = 0;
  virtual SubscriptionHandle addErrorHandler(ErrorHandler handler) = 0;
  virtual void setErrorCallback(TransferNotificationListener* listener) = 0;
  virtual void setStripTargetPrefix(const std::string& prefix) = 0;
};

}  // namespace Plx
