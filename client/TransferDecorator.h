#pragma once
// TransferDecorator: a layer around a transfer that the rest of the client drives as if it were the
// transfer itself. It is a Plx::Transfer without an implementation of its own and holds the wrapped
// transfer (shared, given at construction, never null, never changed, released with the layer).
//
// Every operation passes straight on to the wrapped transfer's operation of the same name, with the
// same arguments, on the caller's thread; results and exceptions come back unchanged. Two groups are
// defined by the layer itself rather than forwarded blindly, and the rest of the client never calls
// them on a layer (it configures a transfer before wrapping it):
//   setLogDirectory, getLogPath, setLogSink, setVerboseLogSink, setProperty, getProperty
//       are forwarded like the rest;
//   setEventCallback, setProgressCallback, setStateCallback, setErrorCallback
//       go through this layer's own addEventHandler ... addErrorHandler (virtual), so a subclass that
//       records or publishes notifications sees those delivered to a listener too. Each call adds one
//       handler that gives the listener a plain copy of the notification (so two calls deliver every
//       notification twice, as the library does); a null listener adds nothing and answers an
//       invalid subscription (id -1).
//
// Subclasses (the event recorder and publisher) override the four add*Handler operations and
// register on the wrapped transfer a handler made by layered(): it runs the layer's own step and then
// the handler of the layer outside, with the same notification. That handler holds the layer weakly,
// never strongly: the wrapped transfer owns its handlers, and a strong reference back to the layer
// would keep the whole stack alive for good. A notification still queued when the last holder lets
// go of the layers skips the step of a layer that is gone (or going) and still reaches the outer
// handler. A step that throws is logged as a warning and the outer handler runs all the same. A layer
// whose handlers are made this way must be owned by a std::shared_ptr.
//
// No lock and no thread: every call is exactly as thread-safe as the wrapped transfer's.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/Logger.h"
#include "sdk/Transfer.h"

namespace client {

class TransferDecorator : public Plx::Transfer, public std::enable_shared_from_this<TransferDecorator> {
 public:
  // Throws std::invalid_argument for a null transfer.
  explicit TransferDecorator(std::shared_ptr<Plx::Transfer> wrapped);
  ~TransferDecorator() override = default;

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

  const std::shared_ptr<Plx::Transfer>& getWrapped() const { return wrapped_; }

 protected:
  template <typename N>
  using Handler = std::function<void(const std::shared_ptr<N>&)>;

  // The handler to register on the wrapped transfer: this layer's step, then `outer` (see above).
  // Throws std::logic_error when the layer is not owned by a std::shared_ptr.
  template <typename Layer, typename N>
  Handler<N> layered(void (Layer::*step)(const std::shared_ptr<N>&), Handler<N> outer, LoggerPtr log) {
    std::weak_ptr<TransferDecorator> weak = weak_from_this();
    if (weak.expired()) throw std::logic_error("TransferDecorator: a layer must be owned by a shared pointer");
    return [weak, step, outer = std::move(outer), log = std::move(log)](const std::shared_ptr<N>& notification) {
      // Held until the outer handler has run: the layer never goes between its step and the next.
      const std::shared_ptr<TransferDecorator> self = weak.lock();
      if (self) {
        try {
          (static_cast<Layer*>(self.get())->*step)(notification);
        } catch (const std::exception& e) {
          log->warning("transfer layer step failed: ", e.what());
        } catch (...) {
          log->warning("transfer layer step failed: unknown exception");
        }
      }
      if (outer) outer(notification);
    };
  }

 private:
  std::shared_ptr<Plx::Transfer> wrapped_;
};

}  // namespace client
