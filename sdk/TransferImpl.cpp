/*
 * Holds the settings of one transfer and the services around its run: servers, files,
 * notifications and logging. Most settings are texts in properties_, under names that key() builds
 * from the engine prefix, and typed setters and getters convert to and from these texts. The proxy
 * settings go to table_ instead. Notifications pass from deliver through signal_ to the handlers
 * subscribed for their kind. Log lines pass through log, which masks secret values found in either
 * store before logger_ gets them. The constructor therefore has to create logger_ and table_
 * before anything logs.
 */
#include "sdk/TransferImpl.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config/SecretProperties.h"
#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/time_clock.h"
#include "sdk/APIRequestFactory.h"
#include "sdk/ValidationException.h"

namespace Plx {

// key() puts this in front of each suffix, and Transfer.cpp builds full names with it too, so both
// must keep using the same constant.
const char* const kEnginePropertyPrefix = "com.tessarin.interactivetransfer.engine.";

namespace {

// 17179869183 / 8 is 2147483647 in whole bytes, while 17179869184 / 8 would be 2147483648, one
// more than a signed 32-bit number holds.
constexpr uint64_t kMaxThrottleBits = 17179869183ULL;  // 2147483647 bytes per second, times 8 (rounded up)
constexpr const char* kMaxThrottleBytes = "2147483647";

// The lengths are compared first, so one index is valid for both texts. The casts are needed
// because std::tolower is undefined for negative char values.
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

// The search resumes behind the inserted text, so a replacement that contains the searched text,
// such as "******" for "*", is not replaced again. The searched text must not be empty: it would
// be found at every position and the loop would never end.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

constexpr const char* kMasked = "******";

int64_t engineClock() {
  // Starts at 0 so that a clock call which writes nothing yields the epoch rather than an
  // indeterminate value.
  int64_t now = 0;
  time_now_us(&now);
  return now;
}

}  // namespace

// The engine's message codes that become transfer errors (a text of null: the engine's own text).
namespace {
// These texts are shared by several rows of the table below, so rewording one changes the message
// of each code that uses it; four codes use this one.
const char* const kCannotConnect = "Unable to establish a connection to the Tessarin Server.";
const char* const kUnexpectedResponse =
    "The Tessarin Server returned an unexpected response during file transfer. Your transfer has been canceled.";
const char* const kSslConfiguration = "Transfer authentication error due to an SSL configuration error.";
const char* const kSslCommunication =
    "Transfer authentication error due to an SSL communication error with the Tessarin Server.";
const char* const kInvalidCredentials = "Transfer authentication error due to invalid credentials.";

struct ErrorTableEntry {
  int code;
  int errorType;
  const char* text;
};

// The row with code -1 ends the table, because the constructor's loop stops there; new rows must
// go above it. Several codes may share one error type, as 41027, 9165 and 9166 do.
const ErrorTableEntry kEngineErrors[] = {
    {41502, HOST_NOT_FOUND_ERROR, kCannotConnect},
    {41300, HOST_NOT_FOUND_ERROR, kCannotConnect},
    {41400, HOST_NOT_FOUND_ERROR, kCannotConnect},
    {6163, INSUFFICIENT_MEMORY, "The connection to the Tessarin Server was lost."},
    {41001, READ_CHANNEL_ERROR, "Unable to read any data from the Tessarin Server."},
    {41003, WRITE_CHANNEL_ERROR, "Unable to write any data to the Tessarin Server."},
    {41111, DATA_CHANNEL_TO_SERVER_FAILURE, kCannotConnect},
    {60065, LOST_HEART_BEAT, "The connection to the Tessarin Server was lost.'"},
    {41015, CERTIFICATE_REJECTED, " Tessarin Server's SSL certificate was rejected."},
    {30117, FILESEQ_NOT_FOUND, kUnexpectedResponse},
    {41115, SERVER_MALFORMED_DATA, kUnexpectedResponse},
    {41128, UNEXPECTED_DATA, kUnexpectedResponse},
    {9021, UNSUPPORTED_TRANSPORT, "The transport property setting specifies an unsupported transport type."},
    {9022, AGENT_NAME_TOO_LONG, "The agent name property is too long."},
    {9023, INVALID_URL_IN_LIST, "Encountered a URL with an invalid format."},
    {30011, INVALID_DESTINATION_DIR, "The destination dir property setting is invalid."},
    {30199, INVALID_DESTINATION_DIR, "The destination dir property setting is invalid."},
    {41106, UNSUPPORTED_ENCRYPTION_TYPE, "The encryption property setting specifies an unsupported encryption type."},
    {41125, INVALID_FILE_RETRY_COUNT, "Invalid file retry property value."},
    {60102, INVALID_BANDWIDTH_THROTTLE, "The bandwidth throttle property setting is invalid."},
    {41132, NO_DESTINATION_DIR_DEFINED, "The destination dir property setting is missing."},
    {41146, NO_SANDBOX_DEFINED, "The sandbox directory property setting is invalid."},
    {41028, NO_FILES_TO_DOWNLOAD, nullptr},
    {41029, EXCEPTION_FILES_PROPERTY_NOTFOUND, "No files property specified."},
    {41147, FILE_ENTRY_NOT_REG_FILE_OR_DIR,
     "The file property specifies a file which can not be transferred because its file type is unsupported."},
    {30151, FILE_ENTRY_CANNOT_BE_OPENED, nullptr},
    {30193, UNSUPPORTED_FILE_TYPE, "Encountered an unsupported file type."},
    {41131, UNSUPPORTED_FILE_DISPOSITION_REQUEST, "Encountered an unsupported file disposition request."},
    {41100, NO_TRUSTED_CA_CERT_CONFIGURED, kSslConfiguration},
    {41101, INCOMPLETE_AGENT_OR_PROTOCOL_INFO, "Transfer authentication error due to an incomplete configuration."},
    {41102, ERROR_LOADING_CONFIGURED_CA_CERT, kSslConfiguration},
    {41103, INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT, kSslCommunication},
    {41107, ERROR_CREATING_SSL_CONTEXT, kSslCommunication},
    {41108, ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT, kSslCommunication},
    {41109, INCOMPLETE_USER_CREDENTIALS, "Transfer authentication error due to missing credentials."},
    {41027, INVALID_CREDENTIALS, kInvalidCredentials},
    {9165, INVALID_CREDENTIALS, kInvalidCredentials},
    {9166, INVALID_CREDENTIALS, kInvalidCredentials},
    {-1, 0, nullptr},
};

}  // namespace

// The transfer id is generated first because the logger's context, the transfer_id property and
// the statistics all take it. A null clock selects engineClock; passing another one controls the
// time in the log file name.
TransferImpl::TransferImpl(int transferType, WallClock clock)
    : transferType_(transferType),
      transferId_(boost::uuids::to_string(boost::uuids::random_generator()())),
      clock_(clock != nullptr ? clock : engineClock),
      requestFactory_(std::make_shared<APIRequestFactory>()) {
  // Copies the rows into errorTable_ by code; if a code appeared twice, the later row would win.
  for (const ErrorTableEntry* row = kEngineErrors; row->code != -1; ++row) {
    errorTable_[row->code] = {row->errorType, row->text};
  }
  logger_ = std::make_shared<TeclLogger>(transferId_);
  timestamp_ = makeTimestamp(clock_());
  // makeTimestamp returns the empty text when the local time cannot be computed. One more try is
  // made here, and setLogFilePrefix tries again if this one fails too.
  if (timestamp_.empty()) timestamp_ = makeTimestamp(clock_());
  logFileName_ = logFilePrefix_ + timestamp_;
  const std::pair<const char*, std::string> defaults[] = {
      {"udp.aggressiveness", "2"}, {"follow_symlinks", "true"}, {"allow_udp", "yes"},
      {"allow_http", "yes"},      {"certificatevalidate", "yes"}, {"encrypt", "STRONG"},
      {"streams", "2"},           {"logging", "fine"},          {"probelb", "no"},
      {"user", "-"},              {"password", "-"},            {"transfer_id", transferId_},
  };
  // Because these are stored up front, getUser and getPassword return "-" rather than throwing
  // before a credential is set, and maskSecrets knows that value as a placeholder.
  for (const auto& [suffix, value] : defaults) setProperty(key(suffix), value);
  // log reads table_ through maskSecrets, so nothing that logs may be called before this line.
  table_ = std::make_shared<TransferVariableTable>();
  statistics_.transferId = transferId_;
  statistics_.direction = transferType_;
  statistics_.state = state_.load();
  statistics_.targetAgent = connectedServer_;
  statistics_.version = "1.1";
}

// The base constructor has already stored the common defaults; this adds one that only uploads
// get, and a later setProperty can replace it.
UploadImpl::UploadImpl(WallClock clock) : TransferImpl(0, clock) {
  setProperty(std::string(kEnginePropertyPrefix) + "destination_dir", "%zdx_default_directory%");
}

std::string TransferImpl::getVersion() const { return "1.1 build DevBuild"; }

std::string TransferImpl::key(const char* suffix) { return std::string(kEnginePropertyPrefix) + suffix; }

void TransferImpl::setProperty(const std::string& key, const std::string& value) {
  if (key.empty()) throw std::invalid_argument("Missing key");
  properties_[key] = value;
}

// The strict lookup: an absent name is an error, unlike in valueOr. A property stored as the empty
// text is present and is returned as such.
std::string TransferImpl::getProperty(const std::string& key) const {
  if (key.empty()) throw ValidationException("Missing key");
  const auto it = properties_.find(key);
  if (it == properties_.end()) throw ValidationException("Object '" + key + "' not in property list.");
  return it->second;
}

// The lenient lookup for getters with a default. The fallback applies only when the name is
// absent; a stored empty text is returned as it is.
std::string TransferImpl::valueOr(const char* suffix, const std::string& fallback) const {
  const auto it = properties_.find(key(suffix));
  return it == properties_.end() ? fallback : it->second;
}

void TransferImpl::setFileCryptConfig(const std::string& config) {
  // An empty config is ignored and the earlier one stays. The text is not parsed here, so a
  // malformed one is stored without an error.
  if (!config.empty()) setProperty(key("file_crypt_config"), config);
}
std::string TransferImpl::getFileCryptConfig() const { return getProperty(key("file_crypt_config")); }

void TransferImpl::setCaCertificate(const std::string& pem) {
  // An empty certificate is refused before the store, so the previous one remains in force.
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

// Unset reads as 4, and a text that does not start with a number reads as 0. A number too large
// for int is clamped, so "99999999999" gives 2147483647 instead of a truncated value.
int TransferImpl::getMaxRestarts() const {
  const std::string text = valueOr("restarts", "4");
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Reads a property in bytes per second and returns bits per second: "1250000" gives 10000000.
// Reading stops at the first character that is not a digit, so "125k" gives 1000, and an empty,
// negative or unset value gives 0.
uint64_t TransferImpl::rateBits(const char* suffix) const {
  const std::string text = valueOr(suffix, "0");
  uint64_t bytes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Keeps bytes at or below UINT64_MAX / 8, so neither the next step nor the final
    // multiplication by 8 can overflow. A larger number returns 18446744073709551608, the highest
    // multiple of 8 that fits.
    if (bytes > (UINT64_MAX / 8 - digit) / 10) return UINT64_MAX / 8 * 8;  // saturate, never wrap
    bytes = bytes * 10 + digit;
  }
  return bytes * 8;
}

void TransferImpl::setBandwidthThrottle(uint64_t bitsPerSecond) {
  // Stored in whole bytes, so up to 7 bits are lost: 15 is stored as "1" and reads back as 8.
  // Values above the cap become the largest signed 32-bit byte count.
  setProperty(key("bandwidth_throttle"),
              bitsPerSecond > kMaxThrottleBits ? std::string(kMaxThrottleBytes) : std::to_string(bitsPerSecond / 8));
  applyLiveThrottle();
}
uint64_t TransferImpl::getBandwidthThrottle() const { return rateBits("bandwidth_throttle"); }
void TransferImpl::setUdpCeiling(uint64_t bitsPerSecond) {
  // Divided by 8 like the throttle, but without its cap.
  setProperty(key("udp.ceiling"), std::to_string(bitsPerSecond / 8));
}
uint64_t TransferImpl::getUdpCeiling() const { return rateBits("udp.ceiling"); }
void TransferImpl::setUdpFloor(uint64_t bitsPerSecond) {
  setProperty(key("udp.floor"), std::to_string(bitsPerSecond / 8));
}
uint64_t TransferImpl::getUdpFloor() const { return rateBits("udp.floor"); }

void TransferImpl::setProbeLb(bool on) { setProperty(key("probelb"), on ? "yes" : "no"); }
// Case is ignored, so "YES" written through setProperty counts as on.
bool TransferImpl::getProbeLb() const { return equalsIgnoringCase(valueOr("probelb", "no"), "yes"); }
void TransferImpl::setUdpUsePortRange(bool on) { setProperty(key("udp.use_portrange"), on ? "yes" : "no"); }
bool TransferImpl::getUdpUsePortRange() const {
  return equalsIgnoringCase(valueOr("udp.use_portrange", "no"), "yes");
}
void TransferImpl::setServerSideEncryption(bool on) {
  setProperty(key("server_side_encryption"), on ? "yes" : "no");
}
// Exact comparison, unlike getProbeLb: "YES" written through setProperty reads as false here.
bool TransferImpl::isServerSideEncryption() const { return valueOr("server_side_encryption", "no") == "yes"; }

void TransferImpl::addServer(const Server& server) { servers_.push_back(server); }

void TransferImpl::setServer(const std::string& host) {
  if (!host.empty()) setServers({host});
}

// Appends to the list, so servers already present stay until clearServers is called. An exception
// from setHost leaves the hosts before the rejected one in the list.
void TransferImpl::setServers(const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    Server server;
    server.setHost(host);
    // Each host gets one entry for each of the three kinds that ServerList.cpp names: udp and tcp
    // with port 0, http with port 8080.
    server.addProtocol({0, 0});
    server.addProtocol({1, 0});
    server.addProtocol({2, 8080});
    servers_.push_back(server);
  }
}

void TransferImpl::clearServers() { servers_.clear(); }

// Replaces the whole list. Going through addFile means empty names are dropped here too, while
// duplicates and the given order are kept.
void TransferImpl::setFiles(const std::vector<std::string>& files) {
  files_.clear();
  for (const std::string& file : files) addFile(file);
}

void TransferImpl::addFile(const std::string& file) {
  if (!file.empty()) files_.push_back(file);
}

void TransferImpl::removeFile(const std::string& file) {
  // Erases every entry equal to the name, not just the first; a name that is not in the list
  // changes nothing.
  files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
}

// The payload type and the kind must match those in the deliver overload for the same
// notification; the same holds for the other three add methods.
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

// Adapts a listener object to a handler subscription. The handler captures the kind and looks the
// listener up in listeners_ at each notification, so storing null there later silences it without
// an unsubscribe.
template <typename N>
SubscriptionHandle TransferImpl::subscribeListener(TransferNotificationType kind,
                                                  TransferNotificationListener* listener) {
  // Stored before the subscription, so a notification that arrives right after it already finds
  // the listener.
  listeners_[kind].store(listener);
  return signal_.subscribe<std::shared_ptr<N>>(kind, [this, kind](const std::shared_ptr<N>& notification) {
    // Loaded once into a local, so the null check and the call use the same pointer even if
    // another thread changes the slot in between.
    TransferNotificationListener* current = listeners_[kind].load();
    if (current == nullptr || !notification) return;
    // The copy lives only for this call, so a listener that needs the data later must copy it. The
    // shared object stays out of its reach.
    const TransferNotification plain(*notification);
    // Only state notifications are framed by log lines; if the second line is missing, the
    // listener has not returned or has thrown.
    if (kind == TRANSFER_NOTIFICATION_STATE) log(LogLevel::normal, "Processing transfer state event\n");
    current->onNotification(plain);
    if (kind == TRANSFER_NOTIFICATION_STATE) log(LogLevel::normal, "Processing transfer state event - done\n");
  });
}

void TransferImpl::setEventCallback(TransferNotificationListener* listener) {
  subscribeListener<TransferEvent>(TRANSFER_NOTIFICATION_EVENT, listener);
}
void TransferImpl::setProgressCallback(TransferNotificationListener* listener) {
  subscribeListener<TransferProgress>(TRANSFER_NOTIFICATION_PROGRESS, listener);
}
void TransferImpl::setStateCallback(TransferNotificationListener* listener) {
  log(LogLevel::normal, "Registering transfer state events handler\n");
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
  // Set before the emit, so the flag is already true when a handler for this error runs.
  errorDelivered_.store(true);
  signal_.emit(TRANSFER_NOTIFICATION_ERROR, error);
}

}  // namespace Plx

namespace Plx {

// Builds the tail of the log file name from local time, microseconds and process id. In UTC,
// 5000007 with process id 42 gives "-1970-01-01-00-00-05-000007.42". The leading hyphen separates
// it from the prefix.
std::string TransferImpl::makeTimestamp(int64_t microsecondsSince1970) {
  const time_t seconds = static_cast<time_t>(microsecondsSince1970 / 1000000);
  const long micros = static_cast<long>(microsecondsSince1970 % 1000000);
  struct tm local {};
  // A time whose year does not fit makes localtime_r return null; the empty result tells callers
  // to try again.
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The zero padding gives the
  // fields after the year a fixed width, so names from one year sort by time under one prefix.
  std::snprintf(text, sizeof text, "-%d-%02d-%02d-%02d-%02d-%02d-%06ld.%d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, static_cast<int>(getpid()));
  return text;
}

// Sets the flag for immediate effect and the property to match, so that a later
// syncVerboseLogging, which derives the flag from the property, arrives at the same answer.
void TransferImpl::setVerboseLogging(bool on) {
  logger_->setVerbose(on ? 1 : 0);
  setProperty(key("logging"), on ? "finer" : "info");
}

// The timestamp from construction is reused, so changing the prefix several times does not change
// the rest of the name.
void TransferImpl::setLogFilePrefix(const std::string& prefix) {
  logFilePrefix_ = prefix;
  if (timestamp_.empty()) timestamp_ = makeTimestamp(clock_());
  logFileName_ = logFilePrefix_ + timestamp_;
}

int TransferImpl::setLogDirectory(const std::string& folder) {
  // Remembered before the directory is created, so getLogPath returns the folder even when this
  // method returns -1. Mode 0700 gives access to the owner only.
  logDirectory_ = folder;
  return fs_mkdir(folder.c_str(), 0700) == 0 ? 0 : -1;
}

std::string TransferImpl::getLogPath() {
  // The engine table is asked only while no directory is known. A non-empty answer is kept, so
  // later changes in the table are not seen.
  if (logDirectory_.empty()) logDirectory_ = table_->get(key("logging.path"));
  return logDirectory_;
}

// Brings the flag in line with the logging property, which setProperty can change without touching
// the logger. The comparison is exact: only "finer" and "finest" turn it on, so the constructor's
// "fine" leaves it off.
void TransferImpl::syncVerboseLogging() {
  std::string value;
  try {
    value = getProperty(key("logging"));
  } catch (const ValidationException&) {
    // Absent: as "info".
  }
  logger_->setVerbose(value == "finer" || value == "finest" ? 1 : 0);
}

// These go to table_ and not to properties_, so getProperty does not find values set here.
void TransferImpl::setHttpProxy(const std::string& host, const std::string& port) {
  table_->set(key("http.proxy_host"), host);
  table_->set(key("http.proxy_port"), port);
}

std::string TransferImpl::getHttpProxy() const {
  const std::string host = table_->get(key("http.proxy_host"));
  // Without this check an unset proxy would read as ":" plus the port. With host "proxy" and port
  // "3128" the result is "proxy:3128".
  if (host.empty()) return std::string();
  return host + ":" + table_->get(key("http.proxy_port"));
}

// Works by value, not by position: each occurrence of a secret's current value is replaced,
// wherever it stands in the text. If a secret property holds "abc123", "login abc123 ok" becomes
// "login ****** ok". The empty value must be left out because replaceAll would not end on it.
std::string TransferImpl::maskSecrets(const std::string& text) const {
  std::string masked = text;
  const auto hide = [&masked](const std::string& value) {
    // "-" is the placeholder of an unset credential, not a secret.
    if (!value.empty() && value != "-") replaceAll(masked, value, kMasked);
  };
  for (const auto& [name, value] : properties_)
    if (config::isSecretName(name)) hide(value);
  // The engine table may hold a value that the property map no longer does.
  for (const std::string_view secret : config::kEngineSecretSuffixes) hide(table_->get(key(std::string(secret).c_str())));
  return masked;
}

// Verbose lines are dropped before the costly masking. When the flag is on they go to
// logger_->log, so they reach the normal sink and handler, not the verbose ones.
void TransferImpl::log(LogLevel level, const std::string& text) const {
  if (level == LogLevel::verbose && logger_->isVerbose() == 0) return;
  logger_->log(maskSecrets(text));
}

// Repeats the level check of log so that a dropped line is not even formatted. The arguments must
// match the format, as for printf.
void TransferImpl::logf(LogLevel level, const char* format, ...) const {
  if (level == LogLevel::verbose && logger_->isVerbose() == 0) return;
  va_list args;
  va_start(args, format);
  va_list again;
  // The text is formatted twice, first to measure and then to write. The first pass uses up args,
  // so the second needs its own copy, and each list needs its own va_end.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // The extra byte is for the terminating null that vsnprintf writes; it is cut off afterwards.
    // "%d of %d" with 3 and 10 measures 7, is written into 8 and ends as "3 of 10". A failed or
    // empty format leaves the text empty, and that line is still logged.
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  // Masking happens in log, after formatting, so secrets passed as arguments are hidden too.
  log(level, text);
}

std::string TransferImpl::getHostName() const { return localHostName(); }

// Runs a full network query for one field, and each call also writes the note line of
// getNetworkInfo to the log.
std::string TransferImpl::getHostAddress() { return getNetworkInfo().ipAddress; }

NetworkConnectionInfo TransferImpl::getNetworkInfo() {
  log(LogLevel::normal, "-- NOTE: NETINFO_OPT_SKIP_IPLOOKUP is set\n");
  // The argument true asks for the IP lookup to be skipped, which is what the line above reports;
  // the two must change together.
  return networkInfoProvider()->queryConnectionInfo(true);
}

}  // namespace Plx
