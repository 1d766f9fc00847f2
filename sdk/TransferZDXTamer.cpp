// The engine adapter: sessions, connection passes, cancel, bandwidth and the session's file chain.

#include "sdk/TransferZDXTamer.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/api/sdk_host_services.h"
#include "engine/api/tecl_session.h"
#include "engine/session/broker_command_info.h"
#include "sdk/EngineBandwidthEntry.h"
#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sys_thread.h"
#include "sdk/ServerList.h"
#include "sdk/SessionTrustStore.h"

namespace Plx {

namespace {

std::string key(const char* suffix) { return std::string("com.tessarin.interactivetransfer.engine.") + suffix; }

}  // namespace

TransferZDXTamer::TransferZDXTamer(std::shared_ptr<TransferVariableTable> table) : table_(std::move(table)) {}

TransferZDXTamer::~TransferZDXTamer() {
  // The session uses the variable table and the file chain until it is gone.
  // The engine's locks need a thread slot: a host thread without one gets it for the teardown.
  const bool adopted = sys_thread_self() < 0 && sys_thread_register() >= 0;
  destroySession();
  fileIo_.reset();
  // Logging goes last: the session was given the address of callbacks_, and destroySession still
  // flushes mainLog_.
  freeLogging();
  if (adopted) sys_thread_unregister();
}

// The callbacks are cleared first because they hold the raw pointers about to be freed. mainLog_
// is nulled before the message system goes, so a message delivered during that free finds no log
// to write to.
void TransferZDXTamer::freeLogging() {
  callbacks_ = tecl_callbacks{};
  if (mainLog_ != nullptr) log_store_free(mainLog_, 1);
  mainLog_ = nullptr;
  if (messages_ != nullptr) msg_system_free(messages_);
  messages_ = nullptr;
}

void TransferZDXTamer::setLogFile(const std::string& folder, const std::string& baseName) {
  setupLogging(folder, baseName, nullptr);
}

void TransferZDXTamer::setLogger(TeclLogger* logger, const std::string& baseName) {
  setupLogging(std::string(), baseName, logger);
}

// Builds the log store and message system anew. verbose_ is read here, so setLoggingLevel has to
// come before this call to affect the log.
void TransferZDXTamer::setupLogging(const std::string& folder, const std::string& baseName, TeclLogger* logger) {
  freeLogging();
  logBaseName_ = baseName;
  // Messages come back with context_ as their user pointer; engineMessageCallback drops them until
  // setHandlers or setFileFilter has filled in context_.object.
  messages_ = msg_system_create(verbose_ ? 3 : 2, &context_, engineMessageCallback, nullptr);
  lineSink_.owner = logger;
  lineSink_.line = folder.empty() ? engineLogLineCallback : nullptr;
  mainLog_ = log_store_create();
  // Without a log store callbacks_ stays empty, and createSession then passes no callbacks at all.
  if (mainLog_ == nullptr) return;
  log_store_set_sink(mainLog_, &lineSink_);
  int32_t fd = -1;
  if (!folder.empty()) {
    char normal[PATH_BUFFER_SIZE] = {};
    path_normalize(folder.c_str(), normal, 0);
    const std::string path = std::string(normal) + "/" + baseName + ".log";
    fd = fs_open(path.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0600);  // the user's alone, as every log
  }
  log_store_attach(mainLog_, fd, verbose_ ? 1 : 0, 0);
  if (messages_ != nullptr) {
    callbacks_.event_reporter = {msg_post_callback, messages_};
    callbacks_.second_reporter = {msg_post_callback, messages_};
  }
  callbacks_.log = {log_store_text_callback, mainLog_};
  callbacks_.verbose_log = {log_store_text_callback, mainLog_};
}

void TransferZDXTamer::engineMessageCallback(void* user, int32_t code, int32_t severity, const char* text, int32_t) {
  auto* record = static_cast<EngineClientContext*>(user);
  if (record == nullptr || record->object == nullptr) {
    std::fputs("Client context is NULL", stderr);
    return;
  }
  auto* self = static_cast<TransferZDXTamer*>(record->object);
  if (self->message_) self->message_(code, severity, text);
  // The "%s" keeps percent signs in the message from being read as a format, and a null text is
  // logged as an empty one.
  if (self->mainLog_ != nullptr) log_store_printf(self->mainLog_, LOG_STORE_ALWAYS, "%s", text != nullptr ? text : "");
}

void TransferZDXTamer::engineLogLineCallback(log_store_sink* sink, int32_t channel, const char* line) {
  if (sink == nullptr || sink->owner == nullptr || line == nullptr) return;
  auto* logger = static_cast<TeclLogger*>(sink->owner);
  if (channel != 0) {
    logger->logVerbose(line);
  } else {
    logger->log(line);
  }
}

tecl_session* TransferZDXTamer::session() {
  // The lock covers just the reading of the pointer. Using the result afterwards relies on the
  // caller being the thread that also creates and destroys sessions; another thread must hold
  // sessionMutex_ during the whole use, as cancel does.
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return session_;
}

// Builds the session in a local variable and publishes it under the lock once its filter and trust
// anchors are in place, so cancel and setBandwidth never see a half-configured one. A cancel
// arriving meanwhile finds no session but leaves cancelled_ set, which runSession checks before
// its first pass. If creation fails, session_ stays null.
void TransferZDXTamer::createSession(prop_table* properties) {
  destroySession();
  tecl_session* created =
      tecl_session_create(properties, logBaseName_.c_str(), nullptr, mainLog_ != nullptr ? &callbacks_ : nullptr,
                          context_.object != nullptr ? &context_ : nullptr);
  if (created != nullptr && filter_) tecl_session_set_walk_callback(created, walkEntryCallback);
  // The configured ca_certificate is the session's only anchor; without one the system's roots are.
  if (created != nullptr && !table_->has(key("ca_certificate"))) {
    if (SSL_CTX* context = tecl_session_get_ssl_ctx(created)) SessionTrustStore::shared()->apply(context);
  }
  std::lock_guard<std::mutex> lock(sessionMutex_);
  session_ = created;
}

void TransferZDXTamer::destroySession() {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  if (session_ == nullptr) return;
  tecl_session_destroy(session_);
  session_ = nullptr;
  // The end of an attempt: its log file holds every line now, not within the next half second.
  if (mainLog_ != nullptr) log_store_flush(mainLog_);
}

bool TransferZDXTamer::hasSession() {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return session_ != nullptr;
}

int TransferZDXTamer::connect(const std::string& urlList) {
  // The list goes in before the session is created from the table. An empty one is ignored by set,
  // so the previous list stays in force.
  table_->set(key("url_list"), urlList);
  createSession(table_->table());
  tecl_session* current = session();
  if (current == nullptr) return 1;
  fileIo_ = createFileIo(current);
  if (isProbeLbEnabled()) {
    const int probe = probeLoadBalancer();
    // This return comes before copyTable, so there is no copy left to free; the session stays
    // until destroySession or the next connect.
    if (probe != 0) return probe;
  }
  return runSession(table_->copyTable());
}

void TransferZDXTamer::setCaCertificate(const std::string& pem) { table_->replace(key("ca_certificate"), pem); }

int TransferZDXTamer::runSession(prop_table* copy) {
  tecl_session* current = session();
  tecl_session_set_connect_timeout(current, connectTimeout_);
  // Starting at 1 lets the loop begin, and any other result from a pass ends it. If a cancel came
  // first, no pass runs, 1 is returned and the copy, which no session took over, is freed here.
  int result = 1;
  bool handedOver = false;
  while (!cancelled_.load() && result == 1) {
    result = tecl_session_run(current, copy);
    handedOver = true;  // the session owns the copy now
  }
  if (!handedOver) prop_table_free(copy);
  return result;
}

int TransferZDXTamer::performTransfer() {
  char serverHost[TECL_SERVER_HOST_BUFFER_SIZE] = {};
  return tecl_session_perform_transfer(session(), serverHost);
}

int TransferZDXTamer::cancel() {
  bool expected = false;
  // The exchange lets exactly one of several concurrent callers go on. The flag is set before the
  // lock is taken, so even with no session yet the next runSession stops before its first pass.
  if (!cancelled_.compare_exchange_strong(expected, true)) return 1;
  std::lock_guard<std::mutex> lock(sessionMutex_);
  if (session_ != nullptr) tecl_session_cancel(session_);
  return 0;
}

uint64_t TransferZDXTamer::setBandwidth(uint32_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  if (session_ == nullptr) return 0;
  broker_command_info command{};
  command.command_type = 0;
  // The command field is filled as a signed 32-bit number: a request of 3,000,000,000 is capped at
  // 2,147,483,647 instead of turning negative.
  command.throttle = static_cast<int32_t>(bytesPerSecond > 0x7fffffffu ? 0x7fffffffu : bytesPerSecond);
  command.floor = -1;
  command.ceiling = -1;
  char host[129] = {};
  if (getLocalHostName(host, sizeof host)) {
    // Copying at most one byte less than the field leaves the last zero of the initialised command
    // in place, so a long host name is cut but still terminated.
    std::strncpy(command.manager_name, host, sizeof command.manager_name - 1);
    std::strncpy(command.issuer_name, host, sizeof command.issuer_name - 1);
  }
  session_bandwidth_request* effective = nullptr;
  tecl_session_set_bandwidth(session_, &command, &effective);
  if (effective == nullptr) return 0;
  EngineBandwidthEntry entry{};
  // The result is copied out before its block is freed. The bytes are taken as they are, so
  // EngineBandwidthEntry must keep the layout of the engine's record.
  std::memcpy(&entry, effective, sizeof entry);
  std::free(effective);
  // Widening comes before the multiplication: 1,000,000,000 bytes give 8,000,000,000 bits, more
  // than 32 bits can hold. A zero or negative throttle gives 0.
  return entry.throttle > 0 ? static_cast<uint64_t>(entry.throttle) * 8 : 0;
}

int TransferZDXTamer::probeLoadBalancer() { return LBProbe(session()); }

// Besides storing the handlers this fills context_, without which engineNotificationCallback
// cannot find its way back to this object.
void TransferZDXTamer::setHandlers(EngineNotificationHandler notification, EngineMessageHandler message) {
  notification_ = std::move(notification);
  message_ = std::move(message);
  context_.object = this;
  context_.notify = engineNotificationCallback;
}

void TransferZDXTamer::engineNotificationCallback(EngineClientContext* record, int32_t type, int64_t value1,
                                                  int64_t value2) {
  if (record == nullptr || record->object == nullptr) {
    std::fputs("Client context is NULL", stderr);
    return;
  }
  auto* self = static_cast<TransferZDXTamer*>(record->object);
  if (self->notification_) self->notification_(type, value1, value2);
}

void TransferZDXTamer::setFileFilter(std::function<uint32_t(const char*)> filter) {
  filter_ = std::move(filter);
  // walkEntryCallback reaches the filter through the context, so the object is set here too, in
  // case setHandlers is never called.
  context_.object = this;
}

bool TransferZDXTamer::acceptWalkEntry(const char* path) const {
  if (path == nullptr || *path == '\0' || !filter_) return true;
  return filter_(path) != 0;
}

int32_t TransferZDXTamer::walkEntryCallback(tecl_session* session, const char* path, const fs_stat_record*, int32_t) {
  auto* record = static_cast<EngineClientContext*>(tecl_session_get_client_context(session));
  if (record == nullptr || record->object == nullptr) {
    std::fputs("Client context is NULL", stderr);
    // A missing context keeps the entry, the same answer as having no filter.
    return 1;
  }
  return static_cast<TransferZDXTamer*>(record->object)->acceptWalkEntry(path) ? 1 : 0;
}

void TransferZDXTamer::waitForIdleStreams() { tecl_session_wait_streams_idle(session()); }

manifest_item* TransferZDXTamer::getRestartList() { return tecl_session_get_restart_list(session()); }

int TransferZDXTamer::setCompletionList(manifest_item* list) { return tecl_session_set_completion_list(session(), list); }

void TransferZDXTamer::finalizeStatistics(manifest_item* list) { tecl_session_finalize_stats(session(), list); }

void TransferZDXTamer::computeStatistics(tecl_session_stats* stats, manifest_item* list) {
  tecl_stats_finalize(stats, list, mainLog_ != nullptr ? &callbacks_ : nullptr);
}

void TransferZDXTamer::getSessionStatistics(tecl_session_stats* stats) {
  *stats = tecl_session_stats{};
  tecl_session* current = session();
  if (current != nullptr) tecl_session_get_stats(current, stats);
  // The chain outlives destroySession, so its disk time is still reported when the other figures
  // are zero for want of a session.
  stats->caller_field = fileIo_ ? static_cast<int64_t>(fileIo_->bridge()->diskReadTime()) : 0;
}

bool TransferZDXTamer::isManifestDone() { return tecl_session_manifest_done(session()) == 1; }

bool TransferZDXTamer::isProbeLbEnabled() const {
  return table_->has(key("probelb")) && strcasecmp(table_->get(key("probelb")).c_str(), "yes") == 0;
}

void TransferZDXTamer::setLoggingLevel(const std::string& level) {
  verbose_ = level == "finest" || level == "fine" || level == "finer";
  channelTrace_ = level == "finest";
}

const char* TransferZDXTamer::fileStatusName(uint8_t disposition) {
  switch (disposition) {
    case 1: case 11: return "SKIPPED";
    case 3: return "WAITING_TO_DELETE";
    case 10: return "SUCCESS";
    case 12: return "DELETED";
    case 13: case 14: return "FAILED";
    default: return "WAITING_TO_SEND";
  }
}

tessarin::cte_io_filter_attribute_list TransferZDXTamer::buildFilterAttributes() const {
  tessarin::cte_io_filter_attribute_list list;
  // Read from table_ because copyTable leaves this property out. When it is absent the list stays
  // empty and no cipher attribute is added.
  const std::string text = table_->get(key("file_crypt_config"));
  if (text.empty()) return list;
  FileCryptConfig config;
  config.parse(text);
  list.attributes.push_back({"aes-256-ctr", config.key(), config.iv()});
  return list;
}

std::shared_ptr<tessarin::cte_file_io_adapter> TransferZDXTamer::createFileIo(tecl_session* current) {
  // Any mode other than SEND, a missing one included, selects 0, so setMode has to run before
  // connect.
  const int encrypt = strcasecmp(table_->get(key("mode")).c_str(), "SEND") == 0 ? 1 : 0;
  return tessarin::cte_io_builder(encrypt, std::make_shared<ZdxCteIoDeviceFactory>(), buildFilterAttributes(), current)
      .build();
}

}  // namespace Plx
