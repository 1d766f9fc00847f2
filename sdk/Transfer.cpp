/*
 * Forwards transfer operations to the TransferImpl that the object owns. The calls reach it
 * through impl(), which throws when there is none, and results and exceptions mostly come back
 * unchanged. A few property methods differ by catching exceptions or converting a flag to text.
 * The destructor carries the one piece of real control flow: it makes sure the run has ended
 * before the implementation is destroyed, whichever thread drops the transfer.
 */
#include "sdk/Transfer.h"

#include <stdexcept>
#include <thread>

#include "sdk/ValidationException.h"

namespace Plx {

// The forwarders go through here rather than using impl_ directly, so a missing implementation
// shows up as a std::logic_error and not as a null dereference.
TransferImpl& Transfer::impl() {
  // A bare Transfer is only a base for decorators, which override every operation.
  if (!impl_) throw std::logic_error("Transfer has no implementation");
  return *impl_;
}

std::string Transfer::getVersion() { return impl().getVersion(); }
void Transfer::setFileCryptConfig(const std::string& config) { impl().setFileCryptConfig(config); }
// While no configuration is set, the implementation's ValidationException reaches the caller; the
// translation to an empty text exists only in getProperty.
std::string Transfer::getFileCryptConfig() { return impl().getFileCryptConfig(); }
std::string Transfer::getTransferId() { return impl().getTransferId(); }
std::string Transfer::getCaCertificate() { return impl().getCaCertificate(); }
void Transfer::setCaCertificate(const std::string& pem) { impl().setCaCertificate(pem); }
std::string Transfer::getUser() { return impl().getUser(); }
void Transfer::setUser(const std::string& user) { impl().setUser(user); }
std::string Transfer::getPassword() { return impl().getPassword(); }
void Transfer::setPassword(const std::string& password) { impl().setPassword(password); }
void Transfer::addServer(const Server& server) { impl().addServer(server); }
void Transfer::setServer(const std::string& host) { impl().setServer(host); }
void Transfer::setServers(const std::vector<std::string>& hosts) { impl().setServers(hosts); }
void Transfer::clearServers() { impl().clearServers(); }
std::vector<Server> Transfer::getServers() { return impl().getServers(); }
std::vector<std::string> Transfer::getFiles() { return impl().getFiles(); }
void Transfer::setFiles(const std::vector<std::string>& files) { impl().setFiles(files); }
void Transfer::addFile(const std::string& file) { impl().addFile(file); }
void Transfer::removeFile(const std::string& file) { impl().removeFile(file); }
std::string Transfer::getServiceData() { return impl().getServiceData(); }
std::string Transfer::getStorageConfig() { return impl().getStorageConfig(); }
void Transfer::setServiceData(const std::string& data) { impl().setServiceData(data); }
void Transfer::setStorageConfig(const std::string& config) { impl().setStorageConfig(config); }
void Transfer::setMaxRestarts(int restarts) { impl().setMaxRestarts(restarts); }
int Transfer::getMaxRestarts() { return impl().getMaxRestarts(); }
void Transfer::setBandwidthThrottle(uint64_t bitsPerSecond) { impl().setBandwidthThrottle(bitsPerSecond); }
uint64_t Transfer::getBandwidthThrottle() { return impl().getBandwidthThrottle(); }
void Transfer::setUdpCeiling(uint64_t bitsPerSecond) { impl().setUdpCeiling(bitsPerSecond); }
uint64_t Transfer::getUdpCeiling() { return impl().getUdpCeiling(); }
void Transfer::setUdpFloor(uint64_t bitsPerSecond) { impl().setUdpFloor(bitsPerSecond); }
uint64_t Transfer::getUdpFloor() { return impl().getUdpFloor(); }
bool Transfer::isVerboseLogging() { return impl().isVerboseLogging(); }
void Transfer::setVerboseLogging(bool on) { impl().setVerboseLogging(on); }
void Transfer::setLogFilePrefix(const std::string& prefix) { impl().setLogFilePrefix(prefix); }
std::string Transfer::getLogFileName() { return impl().getLogFileName(); }
int Transfer::setLogDirectory(const std::string& folder) { return impl().setLogDirectory(folder); }
std::string Transfer::getLogPath() { return impl().getLogPath(); }
void Transfer::setLogHandler(LogHandler handler) { impl().setLogHandler(std::move(handler)); }
void Transfer::setLogSink(TransferLogSink* sink) { impl().setLogSink(sink); }
void Transfer::setVerboseLogHandler(LogHandler handler) { impl().setVerboseLogHandler(std::move(handler)); }
void Transfer::setVerboseLogSink(TransferLogSink* sink) { impl().setVerboseLogSink(sink); }

// Only std::invalid_argument is caught. The std::logic_error for a missing implementation is its
// base class and does not match, so it still leaves this method.
void Transfer::setProperty(const std::string& key, const std::string& value) {
  try {
    impl().setProperty(key, value);
  } catch (const std::invalid_argument&) {
    // An empty key changes nothing.
  }
}

// An unset property and one stored as the empty text look the same to the caller, since value
// stays empty when the lookup throws.
std::string Transfer::getProperty(const std::string& key) {
  std::string value;
  try {
    value = impl().getProperty(key);
  } catch (const ValidationException&) {
    // An empty or unknown key reads as the empty text.
  }
  return value;
}

int Transfer::getState() { return impl().getState(); }
int Transfer::start() { return impl().start(); }
int Transfer::cancel() { return impl().cancel(); }
void Transfer::waitForCompletion() { impl().waitForCompletion(); }

// While an object is being destroyed, virtual calls resolve to the class whose destructor is
// running, so a run still active at that point would miss the overrides of the derived
// implementation. Both branches therefore call joinRun before the implementation's destruction
// starts; they differ only in the thread that waits.
Transfer::~Transfer() {
  if (!impl_) return;
  // The run ends before any destructor of the implementation begins (it calls its virtual functions).
  if (impl_->isOwnThread()) {
    // A thread cannot join itself, so the wait has to move elsewhere. Without release(), impl_
    // would delete the object right after this body, while the run that led here is still on the
    // stack.
    TransferImpl* released = impl_.release();
    // After the release this thread is the sole owner of the object. It is detached because the
    // transfer that could have joined it is going away, and joinRun must return before the delete.
    std::thread([released] {
      released->joinRun();
      delete released;
    }).detach();
  } else {
    // impl_ deletes the object after this body has finished, and by then the run is over.
    impl_->joinRun();
  }
}
TransferStatistics Transfer::getStatistics() { return impl().getStatistics(); }
TransferStatistics Transfer::getStatisticsWithFiles() { return impl().getStatisticsWithFiles(); }

SubscriptionHandle Transfer::addEventHandler(EventHandler handler) { return impl().addEventHandler(std::move(handler)); }
void Transfer::setEventCallback(TransferNotificationListener* listener) { impl().setEventCallback(listener); }
SubscriptionHandle Transfer::addProgressHandler(ProgressHandler handler) {
  return impl().addProgressHandler(std::move(handler));
}
void Transfer::setProgressCallback(TransferNotificationListener* listener) { impl().setProgressCallback(listener); }
SubscriptionHandle Transfer::addStateHandler(StateHandler handler) { return impl().addStateHandler(std::move(handler)); }
void Transfer::setStateCallback(TransferNotificationListener* listener) { impl().setStateCallback(listener); }
SubscriptionHandle Transfer::addErrorHandler(ErrorHandler handler) { return impl().addErrorHandler(std::move(handler)); }
void Transfer::setErrorCallback(TransferNotificationListener* listener) { impl().setErrorCallback(listener); }
void Transfer::setStripTargetPrefix(const std::string& prefix) { impl().setStripTargetPrefix(prefix); }
void Transfer::setProbeLb(bool on) { impl().setProbeLb(on); }
bool Transfer::getProbeLb() { return impl().getProbeLb(); }
bool Transfer::getUdpUsePortRange() { return impl().getUdpUsePortRange(); }
void Transfer::setUdpUsePortRange(bool on) { impl().setUdpUsePortRange(on); }
void Transfer::setSubfolder(const std::string& subfolder) { impl().setSubfolder(subfolder); }
void Transfer::setTargetFileName(const std::string& name) { impl().setTargetFileName(name); }
void Transfer::setHttpProxy(const std::string& host, const std::string& port) { impl().setHttpProxy(host, port); }
std::string Transfer::getHttpProxy() { return impl().getHttpProxy(); }

// Writes the property directly under its full name. The text must be exactly "yes" to read back as
// true, because isServerSideEncryption compares with regard to case.
void Transfer::setServerSideEncryption(bool on) {
  impl().setProperty(std::string(kEnginePropertyPrefix) + "server_side_encryption", on ? "yes" : "no");
}

bool Transfer::isServerSideEncryption() { return impl().isServerSideEncryption(); }
void Transfer::setFileCompareCallback(FileCompareFunction compare) { impl().setFileCompareCallback(std::move(compare)); }
void Transfer::setFileFilterCallback(FileFilterFunction filter) { impl().setFileFilterCallback(std::move(filter)); }

// The comparison is exact, so "TRUE" or "yes" gives false. impl() is called inside the try, so a
// transfer without an implementation also answers false here, where the other methods throw.
bool Transfer::isGenerateManifest() {
  try {
    return impl().getProperty(std::string(kEnginePropertyPrefix) + "generate_manifest") == "true";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Plx
