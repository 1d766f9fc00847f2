/*
 * Passes transfer operations to the object in wrapped_ and keeps no copy of settings or results,
 * so a getter answers whatever that object says at that moment. In a stack of layers a call walks
 * inwards through wrapped_, while notifications come back outwards through the registered
 * handlers. The four set...Callback methods differ: they turn a listener pointer into a handler
 * with toListener and give it to the virtual add...Handler of this same object. The constructor's
 * null check lets the other methods use wrapped_ without testing it.
 */
#include "client/TransferDecorator.h"

namespace client {

namespace {

// One handler per call that hands the listener a plain copy, as the library's own listeners get.
template <typename N>
std::function<void(const std::shared_ptr<N>&)> toListener(Plx::TransferNotificationListener* listener) {
  // The listener is captured as a bare pointer, so its owner must keep it alive for as long as the
  // wrapped transfer can still call this handler.
  return [listener](const std::shared_ptr<N>& notification) {
    if (!notification) return;
    // The copy's type is exactly TransferNotification, so a listener cannot cast it back to N to
    // reach the typed fields. It exists only until onNotification returns; a listener that needs
    // the data later must copy it and not keep its address.
    const Plx::TransferNotification plain(*notification);
    listener->onNotification(plain);
  };
}

}  // namespace

TransferDecorator::TransferDecorator(std::shared_ptr<Plx::Transfer> wrapped) : wrapped_(std::move(wrapped)) {
  // The test reads the member and not the parameter: the initializer has already moved from the
  // parameter, which is empty by now, so testing that one would reject valid transfers too.
  if (!wrapped_) throw std::invalid_argument("TransferDecorator: no transfer to wrap");
}

std::string TransferDecorator::getVersion() { return wrapped_->getVersion(); }
void TransferDecorator::setFileCryptConfig(const std::string& config) { wrapped_->setFileCryptConfig(config); }
std::string TransferDecorator::getFileCryptConfig() { return wrapped_->getFileCryptConfig(); }
std::string TransferDecorator::getTransferId() { return wrapped_->getTransferId(); }
std::string TransferDecorator::getCaCertificate() { return wrapped_->getCaCertificate(); }
void TransferDecorator::setCaCertificate(const std::string& pem) { wrapped_->setCaCertificate(pem); }
std::string TransferDecorator::getUser() { return wrapped_->getUser(); }
void TransferDecorator::setUser(const std::string& user) { wrapped_->setUser(user); }
std::string TransferDecorator::getPassword() { return wrapped_->getPassword(); }
void TransferDecorator::setPassword(const std::string& password) { wrapped_->setPassword(password); }
void TransferDecorator::addServer(const Plx::Server& server) { wrapped_->addServer(server); }
void TransferDecorator::setServer(const std::string& host) { wrapped_->setServer(host); }
void TransferDecorator::setServers(const std::vector<std::string>& hosts) { wrapped_->setServers(hosts); }
void TransferDecorator::clearServers() { wrapped_->clearServers(); }
std::vector<Plx::Server> TransferDecorator::getServers() { return wrapped_->getServers(); }
std::vector<std::string> TransferDecorator::getFiles() { return wrapped_->getFiles(); }
void TransferDecorator::setFiles(const std::vector<std::string>& files) { wrapped_->setFiles(files); }
void TransferDecorator::addFile(const std::string& file) { wrapped_->addFile(file); }
void TransferDecorator::removeFile(const std::string& file) { wrapped_->removeFile(file); }
std::string TransferDecorator::getServiceData() { return wrapped_->getServiceData(); }
std::string TransferDecorator::getStorageConfig() { return wrapped_->getStorageConfig(); }
void TransferDecorator::setServiceData(const std::string& data) { wrapped_->setServiceData(data); }
void TransferDecorator::setStorageConfig(const std::string& config) { wrapped_->setStorageConfig(config); }
void TransferDecorator::setMaxRestarts(int restarts) { wrapped_->setMaxRestarts(restarts); }
int TransferDecorator::getMaxRestarts() { return wrapped_->getMaxRestarts(); }
void TransferDecorator::setBandwidthThrottle(uint64_t bitsPerSecond) { wrapped_->setBandwidthThrottle(bitsPerSecond); }
uint64_t TransferDecorator::getBandwidthThrottle() { return wrapped_->getBandwidthThrottle(); }
// The figure goes on as given. This layer compares it neither with the floor nor with the
// throttle, so the effect of a conflicting pair is up to the wrapped transfer.
void TransferDecorator::setUdpCeiling(uint64_t bitsPerSecond) { wrapped_->setUdpCeiling(bitsPerSecond); }
uint64_t TransferDecorator::getUdpCeiling() { return wrapped_->getUdpCeiling(); }
void TransferDecorator::setUdpFloor(uint64_t bitsPerSecond) { wrapped_->setUdpFloor(bitsPerSecond); }
uint64_t TransferDecorator::getUdpFloor() { return wrapped_->getUdpFloor(); }
bool TransferDecorator::isVerboseLogging() { return wrapped_->isVerboseLogging(); }
void TransferDecorator::setVerboseLogging(bool on) { wrapped_->setVerboseLogging(on); }
void TransferDecorator::setLogFilePrefix(const std::string& prefix) { wrapped_->setLogFilePrefix(prefix); }
std::string TransferDecorator::getLogFileName() { return wrapped_->getLogFileName(); }
int TransferDecorator::setLogDirectory(const std::string& folder) { return wrapped_->setLogDirectory(folder); }
std::string TransferDecorator::getLogPath() { return wrapped_->getLogPath(); }
// The handler arrives by value and is moved on, which spares a second copy of the std::function
// and whatever it captured. The other handlers and callbacks taken by value below are passed the
// same way.
void TransferDecorator::setLogHandler(Plx::LogHandler handler) { wrapped_->setLogHandler(std::move(handler)); }
void TransferDecorator::setLogSink(Plx::TransferLogSink* sink) { wrapped_->setLogSink(sink); }
void TransferDecorator::setVerboseLogHandler(Plx::LogHandler handler) {
  wrapped_->setVerboseLogHandler(std::move(handler));
}
void TransferDecorator::setVerboseLogSink(Plx::TransferLogSink* sink) { wrapped_->setVerboseLogSink(sink); }
void TransferDecorator::setProperty(const std::string& key, const std::string& value) {
  wrapped_->setProperty(key, value);
}
std::string TransferDecorator::getProperty(const std::string& key) { return wrapped_->getProperty(key); }
int TransferDecorator::getState() { return wrapped_->getState(); }
// The number is the wrapped transfer's and is not interpreted here: no value leads to a log line
// or an exception in this layer, so the caller has to look at it.
int TransferDecorator::start() { return wrapped_->start(); }
int TransferDecorator::cancel() { return wrapped_->cancel(); }
void TransferDecorator::waitForCompletion() { wrapped_->waitForCompletion(); }
Plx::TransferStatistics TransferDecorator::getStatistics() { return wrapped_->getStatistics(); }
Plx::TransferStatistics TransferDecorator::getStatisticsWithFiles() { return wrapped_->getStatisticsWithFiles(); }
// Registers the handler as it is, with no step in between. A subclass that wants to see events
// overrides this method and registers a layered() handler instead.
Plx::SubscriptionHandle TransferDecorator::addEventHandler(Plx::EventHandler handler) {
  return wrapped_->addEventHandler(std::move(handler));
}
Plx::SubscriptionHandle TransferDecorator::addProgressHandler(Plx::ProgressHandler handler) {
  return wrapped_->addProgressHandler(std::move(handler));
}
Plx::SubscriptionHandle TransferDecorator::addStateHandler(Plx::StateHandler handler) {
  return wrapped_->addStateHandler(std::move(handler));
}
Plx::SubscriptionHandle TransferDecorator::addErrorHandler(Plx::ErrorHandler handler) {
  return wrapped_->addErrorHandler(std::move(handler));
}
void TransferDecorator::setStripTargetPrefix(const std::string& prefix) { wrapped_->setStripTargetPrefix(prefix); }
void TransferDecorator::setProbeLb(bool on) { wrapped_->setProbeLb(on); }
bool TransferDecorator::getProbeLb() { return wrapped_->getProbeLb(); }
bool TransferDecorator::getUdpUsePortRange() { return wrapped_->getUdpUsePortRange(); }
void TransferDecorator::setUdpUsePortRange(bool on) { wrapped_->setUdpUsePortRange(on); }
void TransferDecorator::setSubfolder(const std::string& subfolder) { wrapped_->setSubfolder(subfolder); }
void TransferDecorator::setTargetFileName(const std::string& name) { wrapped_->setTargetFileName(name); }
void TransferDecorator::setHttpProxy(const std::string& host, const std::string& port) {
  wrapped_->setHttpProxy(host, port);
}
std::string TransferDecorator::getHttpProxy() { return wrapped_->getHttpProxy(); }
void TransferDecorator::setServerSideEncryption(bool on) { wrapped_->setServerSideEncryption(on); }
bool TransferDecorator::isServerSideEncryption() { return wrapped_->isServerSideEncryption(); }
void TransferDecorator::setFileCompareCallback(Plx::FileCompareFunction compare) {
  wrapped_->setFileCompareCallback(std::move(compare));
}
void TransferDecorator::setFileFilterCallback(Plx::FileFilterFunction filter) {
  wrapped_->setFileFilterCallback(std::move(filter));
}
// TransferEventPublisher asks the layer below it this question before it writes a manifest, so the
// answer has to come through unchanged from further in.
bool TransferDecorator::isGenerateManifest() { return wrapped_->isGenerateManifest(); }

// The call is unqualified and therefore virtual. On a TransferEventPublisher it lands in that
// class's addEventHandler, so an event runs onEvent first and reaches the listener second; calling
// wrapped_ directly would bypass that step.
void TransferDecorator::setEventCallback(Plx::TransferNotificationListener* listener) {
  if (listener) addEventHandler(toListener<Plx::TransferEvent>(listener));
}
// The notification type is spelled out because it cannot be deduced from the listener pointer. It
// has to be the one ProgressHandler takes, or the function does not convert.
void TransferDecorator::setProgressCallback(Plx::TransferNotificationListener* listener) {
  if (listener) addProgressHandler(toListener<Plx::TransferProgress>(listener));
}
void TransferDecorator::setStateCallback(Plx::TransferNotificationListener* listener) {
  if (listener) addStateHandler(toListener<Plx::TransferStateEvent>(listener));
}
// A null listener leaves handlers registered earlier in place, so passing null is no way to take a
// listener off.
void TransferDecorator::setErrorCallback(Plx::TransferNotificationListener* listener) {
  if (listener) addErrorHandler(toListener<Plx::TransferError>(listener));
}

}  // namespace client
