#pragma once
// The transfer facade: forwards every operation to its implementation (TransferImpl.h) and passes
// arguments, results and exceptions through, with these exceptions:
//   setProperty      swallows the implementation's std::invalid_argument (an empty key);
//   getProperty      returns the empty text where the implementation throws ValidationException (an
//                    empty or unknown key);
//   isGenerateManifest  true only when property generate_manifest is exactly "true" (false when it
//                    is unset);
//   setServerSideEncryption  sets property server_side_encryption to "yes" or "no".
// It adds no locking: every operation runs on the caller's thread inside the implementation.
//
// A Transfer constructed directly has no implementation and does not own one; it is the base of the
// host's decorators, which override every operation. Download and Upload create and own theirs and
// are not copyable.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/ITransfer.h"
#include "sdk/TransferImpl.h"

namespace Plx {

class Transfer : public ITransfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Waits for the end of a running run. Called inside one of the transfer's own notification
  // handlers or log callbacks (its delivery or run thread), it hands the implementation to a thread of
  // its own, which waits for the run and then destroys it: the caller returns at once.
  ~Transfer() override;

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
  void addServer(const Server& server) override;
  void setServer(const std::string& host) override;
  void setServers(const std::vector<std::string>& hosts) override;
  void clearServers() override;
  std::vector<Server> getServers() override;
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
  void setLogHandler(LogHandler handler) override;
  void setLogSink(TransferLogSink* sink) override;
  void setVerboseLogHandler(LogHandler handler) override;
  void setVerboseLogSink(TransferLogSink* sink) override;
  void setProperty(const std::string& key, const std::string& value) override;
  std::string getProperty(const std::string& key) override;
  int getState() override;
  int start() override;
  int cancel() override;
  void waitForCompletion() override;
  TransferStatistics getStatistics() override;
  TransferStatistics getStatisticsWithFiles() override;
  SubscriptionHandle addEventHandler(EventHandler handler) override;
  void setEventCallback(TransferNotificationListener* listener) override;
  SubscriptionHandle addProgressHandler(ProgressHandler handler) override;
  void setProgressCallback(TransferNotificationListener* listener) override;
  SubscriptionHandle addStateHandler(StateHandler handler) override;
  void setStateCallback(TransferNotificationListener* listener) override;
  SubscriptionHandle addErrorHandler(ErrorHandler handler) override;
  void setErrorCallback(TransferNotificationListener* listener) override;
  void setStripTargetPrefix(const std::string& prefix) override;

  virtual void setProbeLb(bool on);
  virtual bool getProbeLb();
  virtual bool getUdpUsePortRange();
  virtual void setUdpUsePortRange(bool on);
  virtual void setSubfolder(const std::string& subfolder);
  virtual void setTargetFileName(const std::string& name);
  // Written straight into the engine property table; an empty value keeps the old one.
  virtual void setHttpProxy(const std::string& host, const std::string& port);
  // host + ":" + port, or the empty text without a host.
  virtual std::string getHttpProxy();
  virtual void setServerSideEncryption(bool on);
  virtual bool isServerSideEncryption();
  virtual void setFileCompareCallback(FileCompareFunction compare);
  virtual void setFileFilterCallback(FileFilterFunction filter);
  virtual bool isGenerateManifest();

 protected:
  explicit Transfer(std::unique_ptr<TransferImpl> impl) : impl_(std::move(impl)) {}
  TransferImpl& impl();

 private:
  std::unique_ptr<TransferImpl> impl_;
};

class Download : public Transfer {
 public:
  Download() : Transfer(std::make_unique<DownloadImpl>()) {}
};

class Upload : public Transfer {
 public:
  Upload() : Transfer(std::make_unique<UploadImpl>()) {}
};

}  // namespace Plx
