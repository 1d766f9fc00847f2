// The process-wide logger registry, the global level, the program prefix and the line callback.
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include "logging/Logger.h"
#include "platform/RuntimeErrors.h"

namespace logger {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<logger>> loggers;
  level globalLevel = error;
  std::string programPrefix;
  std::string logFilePath;
};

Registry& registry() {
  // Never destroyed: loggers may write while static objects of other files are torn down.
  static Registry* instance = new Registry;
  return *instance;
}

std::shared_ptr<const line_callback>& callback_slot() {
  static auto* slot = new std::shared_ptr<const line_callback>;
  return *slot;
}

const std::map<std::string, level>& level_table() {
  static const std::map<std::string, level> table = {
      {"error", error}, {"warning", warning}, {"info", info}, {"debug", debug}, {"trace", trace}};
  return table;
}

// The process's id, asked of the system once and again in a child after fork.
std::atomic<long> processId{0};

void forget_process_id() { processId.store(0, std::memory_order_relaxed); }

long current_process_id() {
  long id = processId.load(std::memory_order_relaxed);
  if (id == 0) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, forget_process_id);
    (void)registered;
    id = static_cast<long>(::getpid());
    processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

// Set when the calling thread's message has been destroyed; plain data, so still readable after.
thread_local bool threadMessageGone = false;

struct ThreadMessage {
  Poco::Message message{std::string(), std::string(), Poco::Message::PRIO_TRACE};
  ~ThreadMessage() { threadMessageGone = true; }
};

void relevel_all(Registry& r, level lvl) {
  for (auto& entry : r.loggers) entry.second->set_level(lvl);
}

}  // namespace

// Defined in Logger.cpp: the failures of the destination before are no longer the current outage.
void end_line_outage() noexcept;

std::shared_ptr<const line_callback> current_line_callback() { return std::atomic_load(&callback_slot()); }

void set_line_callback(line_callback callback) {
  std::shared_ptr<const line_callback> next;
  if (callback) next = std::make_shared<const line_callback>(std::move(callback));
  std::atomic_store(&callback_slot(), next);
  end_line_outage();  // a new destination's first failure is reported again
}

std::shared_ptr<logger> get_logger(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto found = r.loggers.find(name);
  if (found != r.loggers.end()) return found->second;
  auto created = std::make_shared<logger>(name, r.programPrefix);
  created->set_level(r.globalLevel);
  r.loggers.emplace(name, created);
  return created;
}

std::map<std::string, level> logger_level_names() { return level_table(); }

level logger_level_from_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto found = level_table().find(name);
  if (found == level_table().end()) platform::throwInvalidMapKey();
  return found->second;
}

std::string logger_level_name(level lvl) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  for (const auto& entry : level_table())
    if (entry.second == lvl) return entry.first;
  return std::string();
}

void set_global_log_level(level lvl) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.globalLevel = lvl;
  set_poco_root_priority(lvl);
  relevel_all(r, lvl);
}

void set_all_loggers_level(level lvl) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.globalLevel = lvl;
  relevel_all(r, lvl);
}

void set_log_globals(level lvl, const std::string& programName, const std::string& processId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.globalLevel = lvl;
  r.programPrefix = " " + programName + "[" + processId + "]";
}

void set_log_file_path(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.logFilePath = path;
}

std::string log_file_path() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().logFilePath;
}

level global_log_level() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().globalLevel;
}

int poco_priority(level lvl) {
  switch (lvl) {
    case error: return Poco::Message::PRIO_ERROR;
    case warning: return Poco::Message::PRIO_WARNING;
    case info: return Poco::Message::PRIO_INFORMATION;
    case debug: return Poco::Message::PRIO_DEBUG;
    default: return Poco::Message::PRIO_TRACE;
  }
}

void set_poco_root_priority(level lvl) { Poco::Logger::root().setLevel(poco_priority(lvl)); }

void forward_line_to_poco(level lvl, const std::string& line) {
  Poco::Logger& root = Poco::Logger::root();
  const int priority = poco_priority(lvl);
  if (root.getLevel() < priority) return;
  // One message per thread, made once (with the thread's name and id) and given each line's text,
  // priority, time and the process's id: a new message costs allocations and a system call each.
  // Lines written after the thread's own objects are gone (static destructors at exit) get a message
  // of their own.
  if (threadMessageGone) {
    root.log(Poco::Message(root.name(), line, static_cast<Poco::Message::Priority>(priority)));
    return;
  }
  thread_local ThreadMessage kept;
  Poco::Message& message = kept.message;
  message.setSource(root.name());
  message.setText(line);
  message.setPriority(static_cast<Poco::Message::Priority>(priority));
  message.setTime(Poco::Timestamp());
  message.setPid(current_process_id());
  root.log(message);
}

}  // namespace logger
