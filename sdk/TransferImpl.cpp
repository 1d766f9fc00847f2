#include "sdk/TransferImpl.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "sdk/ValidationException.h"

namespace Plx {

const char* const kEnginePropertyPrefix = "com.tessarin.interactivetransfer.engine.";

namespace {

constexpr uint64_t kMaxThrottleBits = 17179869183ULL;  // 2147483647 bytes per second, times 8 (rounded up)
constexpr const char* kMaxThrottleBytes = "2147483647";

bool equalsIgnoringCase(const std::string& a, const char* b) {
  const std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

TransferImpl::TransferImpl(int transferType)
    : transferType_(transferType), transferId_(boost::uuids::to_string(boost::uuids::random_generator()())) {
  const std::pair<const char*, std::string> defaults[] = {
      {"udp.aggressiveness", "2"}, {"follow_symlinks", "true"}, {"allow_udp", "yes"},
      {"allow_http", "yes"},      {"certificatevalidate", "yes"}, {"encrypt", "STRONG"},
      {"streams", "2"},           {"logging", "fine"},          {"probelb", "no"},
      {"user", "-"},              {"password", "-"},            {"transfer_id", transferId_},
  };
  for (const auto& [suffix, value] : defaults) setProperty(key(suffix), value);
}

UploadImpl::UploadImpl() : TransferImpl(0) {
  setProperty(std::string(kEnginePropertyPrefix) + "destination_dir", "%zdx_default_directory%");
}

std::string TransferImpl::getVersion() const { return "1.1 build DevBuild"; }

std::string TransferImpl::key(const char* suffix) { return std::string(kEnginePropertyPrefix) + suffix; }

void TransferImpl::setProperty(const std::string& key, const std::string& value) {
  if (key.empty()) throw std::invalid_argument("Missing key");
  properties_[key] = value;
}

std::string TransferImpl::getProperty(const std::string& key) const {
  if (key.empty()) throw ValidationException("Missing key");
  const auto it = properties_.find(key);
  if (it == properties_.end()) throw ValidationException("Object '" + key + "' not in property list.");
  return it->second;
}

std::string TransferImpl::valueOr(const char* suffix, const std::string& fallback) const {
  const auto it = properties_.find(key(suffix));
  return it == properties_.end() ? fallback : it->second;
}

void TransferImpl::setFileCryptConfig(const std::string& config) {
  if (!config.empty()) setProperty(key("file_crypt_config"), config);
}
std::string TransferImpl::getFileCryptConfig() const { return getProperty(key("file_crypt_config")); }

void TransferImpl::setCaCertificate(const std::string& pem) {
  if (pem.empty()) throw ValidationException("Empty server certificate");
  setProperty(key("ca_certificate"), normalizePemText(pem));
}
std::string TransferImpl::getCaCertificate() const { return getProperty(key("ca_certificate")); }

void TransferImpl::setUser(const std::string& user) { setProperty(key("user"), user); }
std::string TransferImpl::getUser() const { return getProperty(key("user")); }
void TransferImpl::setPassword(const std::string& password) { setProperty(key("password"), password); }
std::string TransferImpl::getPassword() const { return getProperty(key("password")); }
void TransferImpl::setServiceData(const std::string& data) { setProperty(key("service_data"), data); }
std::string TransferImpl::getServiceData() const { return getProperty(key("service_data")); }
void TransferImpl::setStorageConfig(const std::string& config) { setProperty(key("storage.config"), config); }
std::string TransferImpl::getStorageConfig() const { return getProperty(key("storage.config")); }
void TransferImpl::setStripTargetPrefix(const std::string& prefix) {
  setProperty(key("strip_target_prefix"), prefix);
}

void TransferImpl::setMaxRestarts(int restarts) { setProperty(key("restarts"), std::to_string(restarts)); }

int TransferImpl::getMaxRestarts() const {
  const std::string text = valueOr("restarts", "4");
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

uint64_t TransferImpl::rateBits(const char* suffix) const {
  const std::string text = valueOr(suffix, "0");
  uint64_t bytes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (bytes > (UINT64_MAX / 8 - digit) / 10) return UINT64_MAX / 8 * 8;  // saturate, never wrap
    bytes = bytes * 10 + digit;
  }
  return bytes * 8;
}

void TransferImpl::setBandwidthThrottle(uint64_t bitsPerSecond) {
  setProperty(key("bandwidth_throttle"),
              bitsPerSecond > kMaxThrottleBits ? std::string(kMaxThrottleBytes) : std::to_string(bitsPerSecond / 8));
}
uint64_t TransferImpl::getBandwidthThrottle() const { return rateBits("bandwidth_throttle"); }
void TransferImpl::setUdpCeiling(uint64_t bitsPerSecond) {
  setProperty(key("udp.ceiling"), std::to_string(bitsPerSecond / 8));
}
uint64_t TransferImpl::getUdpCeiling() const { return rateBits("udp.ceiling"); }
void TransferImpl::setUdpFloor(uint64_t bitsPerSecond) {
  setProperty(key("udp.floor"), std::to_string(bitsPerSecond / 8));
}
uint64_t TransferImpl::getUdpFloor() const { return rateBits("udp.floor"); }

void TransferImpl::setProbeLb(bool on) { setProperty(key("probelb"), on ? "yes" : "no"); }
bool TransferImpl::getProbeLb() const { return equalsIgnoringCase(valueOr("probelb", "no"), "yes"); }
void TransferImpl::setUdpUsePortRange(bool on) { setProperty(key("udp.use_portrange"), on ? "yes" : "no"); }
bool TransferImpl::getUdpUsePortRange() const {
  return equalsIgnoringCase(valueOr("udp.use_portrange", "no"), "yes");
}
void TransferImpl::setServerSideEncryption(bool on) {
  setProperty(key("server_side_encryption"), on ? "yes" : "no");
}
bool TransferImpl::isServerSideEncryption() const { return valueOr("server_side_encryption", "no") == "yes"; }

void TransferImpl::addServer(const Server& server) { servers_.push_back(server); }

void TransferImpl::setServer(const std::string& host) {
  if (!host.empty()) setServers({host});
}

void TransferImpl::setServers(const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    Server server;
    server.setHost(host);
    server.addProtocol({0, 0});
    server.addProtocol({1, 0});
    server.addProtocol({2, 8080});
    servers_.push_back(server);
  }
}

void TransferImpl::clearServers() { servers_.clear(); }

void TransferImpl::setFiles(const std::vector<std::string>& files) {
  files_.clear();
  for (const std::string& file : files) addFile(file);
}

void TransferImpl::addFile(const std::string& file) {
  if (!file.empty()) files_.push_back(file);
}

void TransferImpl::removeFile(const std::string& file) {
  files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
}

SubscriptionHandle TransferImpl::addEventHandler(EventHandler handler) {
  return signal_.subscribe<std::shared_ptr<TransferEvent>>(TRANSFER_NOTIFICATION_EVENT, std::move(handler));
}
SubscriptionHandle TransferImpl::addProgressHandler(ProgressHandler handler) {
  return signal_.subscribe<std::shared_ptr<TransferProgress>>(TRANSFER_NOTIFICATION_PROGRESS, std::move(handler));
}
SubscriptionHandle TransferImpl::addStateHandler(StateHandler handler) {
  return signal_.subscribe<std::shared_ptr<TransferStateEvent>>(TRANSFER_NOTIFICATION_STATE, std::move(handler));
}
SubscriptionHandle TransferImpl::addErrorHandler(ErrorHandler handler) {
  return signal_.subscribe<std::shared_ptr<TransferError>>(TRANSFER_NOTIFICATION_ERROR, std::move(handler));
}

template <typename N>
SubscriptionHandle TransferImpl::subscribeListener(TransferNotificationType kind,
                                                  TransferNotificationListener* listener) {
  listeners_[kind].store(listener);
  return signal_.subscribe<std::shared_ptr<N>>(kind, [this, kind](const std::shared_ptr<N>& notification) {
    TransferNotificationListener* current = listeners_[kind].load();
    if (current == nullptr || !notification) return;
    const TransferNotification plain(*notification);
    current->onNotification(plain);
  });
}

void TransferImpl::setEventCallback(TransferNotificationListener* listener) {
  subscribeListener<TransferEvent>(TRANSFER_NOTIFICATION_EVENT, listener);
}
void TransferImpl::setProgressCallback(TransferNotificationListener* listener) {
  subscribeListener<TransferProgress>(TRANSFER_NOTIFICATION_PROGRESS, listener);
}
void TransferImpl::setStateCallback(TransferNotificationListener* listener) {
  subscribeListener<TransferStateEvent>(TRANSFER_NOTIFICATION_STATE, listener);
}
void TransferImpl::setErrorCallback(TransferNotificationListener* listener) {
  subscribeListener<TransferError>(TRANSFER_NOTIFICATION_ERROR, listener);
}

void TransferImpl::deliver(const std::shared_ptr<TransferEvent>& event) {
  signal_.emit(TRANSFER_NOTIFICATION_EVENT, event);
}
void TransferImpl::deliver(const std::shared_ptr<TransferProgress>& progress) {
  signal_.emit(TRANSFER_NOTIFICATION_PROGRESS, progress);
}
void TransferImpl::deliver(const std::shared_ptr<TransferStateEvent>& state) {
  signal_.emit(TRANSFER_NOTIFICATION_STATE, state);
}
void TransferImpl::deliver(const std::shared_ptr<TransferError>& error) {
  signal_.emit(TRANSFER_NOTIFICATION_ERROR, error);
}

std::string TransferImpl::normalizePemText(const std::string& text) {
  std::string result = text;
  replaceAll(result, "\\n", "\n");
  replaceAll(result, "\\r", "");
  result.erase(std::remove(result.begin(), result.end(), '\r'), result.end());
  return result;
}

}  // namespace Plx
