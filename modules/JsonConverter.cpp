/*
 * Turns event and command records into JSON objects and back, one converter for each record type.
 * Each format fills a caller's value member by member. Each parse first passes validateJsonObject,
 * which settles the object's shape, its "type" and its required keys, and only then reads members
 * and builds the record. Names, counters and texts live in tables that format and parse both walk,
 * so the two directions stay in step when a row changes. The tables are constant once built, and a
 * converter's own state is its logger.
 */
#include "modules/JsonConverter.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"

#include <cstdint>
#include <map>
#include <memory>

#include <json/reader.h>

namespace {

// The category names of a "transfer_event" frame; progress (0) has none.
const std::map<std::int32_t, std::string>& categoryNames() {
  // Built once, on the first call, which C++ makes safe between threads. These texts travel in
  // frames, so renaming one makes parse on a peer with the old table refuse the category.
  static const std::map<std::int32_t, std::string> names = {{AppTransferEventIdentifier::STATUS, "status"},
                                                            {AppTransferEventIdentifier::ERROR, "error"},
                                                            {AppTransferEventIdentifier::EVENT, "event"},
                                                            {AppTransferEventIdentifier::METADATA, "metadata"}};
  return names;
}

// The inverse is derived from categoryNames instead of being written out, so a category added
// there can be parsed at once. {STATUS, "status"} becomes {"status", STATUS}. Two categories must
// not share a name: emplace keeps the first, which is the lower number, and the other would not
// survive a round trip.
const std::map<std::string, std::int32_t>& categoryNumbers() {
  static const std::map<std::string, std::int32_t> numbers = [] {
    std::map<std::string, std::int32_t> byName;
    for (const auto& entry : categoryNames()) byName.emplace(entry.second, entry.first);
    return byName;
  }();
  return numbers;
}

// The state names of a "session_event" frame.
const std::map<std::int32_t, std::string>& stateNames() {
  // A state missing here is logged and left out by format, and its name is refused by parse, so a
  // new state needs its row before it is sent.
  static const std::map<std::int32_t, std::string> names = {{SessionEvent::BEGUN, "begun"}, {SessionEvent::ENDED, "ended"}};
  return names;
}

const std::map<std::string, std::int32_t>& stateNumbers() {
  // Inverted from stateNames in the same way as the categories; the lookup compares whole names
  // exactly, so "Begun" is not found.
  static const std::map<std::string, std::int32_t> numbers = [] {
    std::map<std::string, std::int32_t> byName;
    for (const auto& entry : stateNames()) byName.emplace(entry.second, entry.first);
    return byName;
  }();
  return numbers;
}

// The counters of a progress frame: member name and field.
struct Counter {
  const char* name;
  // A pointer to member lets one loop read or write each counter; it fits only fields declared
  // exactly std::uint64_t.
  std::uint64_t transfer_progress_stats::*field;
};

// The strings are the member names on the wire. A renamed one raises no error at a reader with
// another table: numberOf there gives 0 for the absent name.
const Counter kCounters[] = {
    {"dataplane_loss_per10K", &transfer_progress_stats::dataplane_loss_per10K},
    {"dataplane_packets_sent", &transfer_progress_stats::dataplane_packets_sent},
    {"dataplane_packets_resent", &transfer_progress_stats::dataplane_packets_resent},
    {"dataplane_packets_acked", &transfer_progress_stats::dataplane_packets_acked},
    {"dataplane_packets_read", &transfer_progress_stats::dataplane_packets_read},
    {"dataplane_packets_rejected_dup", &transfer_progress_stats::dataplane_packets_rejected_dup},
    {"dataplane_packets_rejected_left", &transfer_progress_stats::dataplane_packets_rejected_left},
    {"dataplane_packets_rejected_right", &transfer_progress_stats::dataplane_packets_rejected_right},
    {"dataplane_bytes_sent", &transfer_progress_stats::dataplane_bytes_sent},
    {"dataplane_bytes_resent", &transfer_progress_stats::dataplane_bytes_resent},
    {"dataplane_bytes_acked", &transfer_progress_stats::dataplane_bytes_acked},
    {"dataplane_bytes_read", &transfer_progress_stats::dataplane_bytes_read},
    {"ctrlplane_loss_per10K", &transfer_progress_stats::ctrlplane_loss_per10K},
    {"ctrlplane_packets_sent", &transfer_progress_stats::ctrlplane_packets_sent},
    {"ctrlplane_packets_resent", &transfer_progress_stats::ctrlplane_packets_resent},
    {"ctrlplane_packets_acked", &transfer_progress_stats::ctrlplane_packets_acked},
    {"ctrlplane_packets_read", &transfer_progress_stats::ctrlplane_packets_read},
    {"ctrlplane_packets_rejected_dup", &transfer_progress_stats::ctrlplane_packets_rejected_dup},
    {"ctrlplane_packets_rejected_left", &transfer_progress_stats::ctrlplane_packets_rejected_left},
    {"ctrlplane_packets_rejected_right", &transfer_progress_stats::ctrlplane_packets_rejected_right},
    {"ctrlplane_bytes_sent", &transfer_progress_stats::ctrlplane_bytes_sent},
    {"ctrlplane_bytes_resent", &transfer_progress_stats::ctrlplane_bytes_resent},
    {"ctrlplane_bytes_acked", &transfer_progress_stats::ctrlplane_bytes_acked},
    {"ctrlplane_bytes_read", &transfer_progress_stats::ctrlplane_bytes_read},
    {"files_transferred", &transfer_progress_stats::files_transferred},
    {"files_skipped", &transfer_progress_stats::files_skipped},
    {"files_failed", &transfer_progress_stats::files_failed},
};
// Catches a row dropped or added without changing the number. It counts rows only, so a name
// paired with another counter's field still compiles.
static_assert(sizeof(kCounters) / sizeof(kCounters[0]) == 27, "every counter has its member");

// The text members of a "transfer_event" frame.
struct TextMember {
  // One row ties a member name to the getter that format calls and the setter that parse calls.
  // The signatures must match exactly: the getter is const and returns by value, the setter takes
  // a const reference.
  const char* name;
  std::string (AppTransferEvent::*get)() const;
  void (AppTransferEvent::*set)(const std::string&);
};

// Of these, parse demands only "code_msg"; a peer may omit the others. A row added here is written
// and read without touching format or parse.
const TextMember kTexts[] = {
    {"code_msg", &AppTransferEvent::getCodeMessage, &AppTransferEvent::setCodeMessage},
    {"status", &AppTransferEvent::getStatus, &AppTransferEvent::setStatus},
    {"transferSize", &AppTransferEvent::getBytesTransferred, &AppTransferEvent::setBytesTransferred},
    {"destination", &AppTransferEvent::getDestination, &AppTransferEvent::setDestination},
    {"currentRetry", &AppTransferEvent::getCurrentRetry, &AppTransferEvent::setCurrentRetry},
    {"maxRetries", &AppTransferEvent::getMaxRetries, &AppTransferEvent::setMaxRetries},
    {"etaTime", &AppTransferEvent::getEtaTime, &AppTransferEvent::setEtaTime},
    {"logFile", &AppTransferEvent::getLogFile, &AppTransferEvent::setLogFile},
    {"manifestPath", &AppTransferEvent::getManifestPath, &AppTransferEvent::setManifestPath},
    {"connectedServer", &AppTransferEvent::getConnectedServer, &AppTransferEvent::setConnectedServer},
    {"usedRelay", &AppTransferEvent::getUsedRelay, &AppTransferEvent::setUsedRelay},
    {"transferType", &AppTransferEvent::getTransferType, &AppTransferEvent::setTransferType},
    {"errorPropertyName", &AppTransferEvent::getErrorPropertyName, &AppTransferEvent::setErrorPropertyName},
};

// Looks the member up once, without inserting it; find takes the key as a begin and end pointer.
// An absent member and a JSON null both give an empty text, and a number gives its digits, so 3
// reads as "3". An array or object throws from asString.
std::string textOf(const Json::Value& json, const char* key) {
  const Json::Value* member = json.find(key, key + std::char_traits<char>::length(key));
  return member == nullptr ? std::string() : member->asString();
}

// The number twin of textOf: absent or null gives 0, while a negative number or a text throws from
// asUInt64.
std::uint64_t numberOf(const Json::Value& json, const char* key) {
  const Json::Value* member = json.find(key, key + std::char_traits<char>::length(key));
  return member == nullptr ? 0 : member->asUInt64();
}

}  // namespace

// The checks run from the outside in, because each relies on the one before: members can be looked
// up only in an object. The first failure ends the check, so a refused value costs at most one
// error line. The logger is used at once and must not be null.
bool validateJsonObject(const Json::Value& json, const std::string& typeName, const std::string& expectedType,
                        const std::vector<std::string>& requiredKeys, const LoggerPtr& log) {
  const std::string prefix = "Cannot parse \"" + typeName + "\"";
  const bool logging = log->is_enabled(logger::error);
  if (!json.isObject()) {
    if (logging) log->error(prefix, " because json is not an object");
    return false;
  }
  if (!json.isMember("type")) {
    if (logging) log->error(prefix, ". Missing key: ", "type");
    return false;
  }
  // Throws when "type" is an array or object; a null or a number turns into text and then fails
  // the comparison.
  const std::string type = json["type"].asString();
  if (type != expectedType) {
    // This text comes from the frame, so it is escaped before it reaches the log.
    if (logging) log->error(prefix, ". Invalid type: ", logger::escaped(type));
    return false;
  }
  // Tests presence only: a key holding null passes, and the calling parse has to cope with its
  // value. With {"type":"session_event","_sid":"a"} the loop passes "_sid" and stops at "state".
  for (const std::string& key : requiredKeys) {
    if (!json.isMember(key)) {
      if (logging) log->error(prefix, ". Missing key: ", key);
      return false;
    }
  }
  return true;
}

JsonConverter<AppTransferEvent>::JsonConverter() : log_(logger::get_logger("JsonConverter<AppTransferEvent>")) {}

// Needs a non-null event. A null json becomes an object at the first assignment; members already
// in it under other names stay.
void JsonConverter<AppTransferEvent>::format(const std::shared_ptr<AppTransferEvent>& event, Json::Value& json) const {
  json["type"] = "transfer_event";
  json["transfer_id"] = event->getTransferId().toString();
  const auto name = categoryNames().find(event->getEventCategory());
  // An unnamed category, such as progress, costs only its member. The rest is still written, but
  // parse refuses such a frame because "category" is required.
  if (name != categoryNames().end()) {
    json["category"] = name->second;
  } else if (log_->is_enabled(logger::error)) {
    log_->error("cannot format AppTransferEvent category: ", event->getEventCategory());
  }
  json["code"] = Json::UInt(event->getCode());
  // The outer parentheses are needed: a call binds tighter than the member-pointer operator.
  for (const TextMember& text : kTexts) json[text.name] = ((*event).*text.get)();
}

std::shared_ptr<AppTransferEvent> JsonConverter<AppTransferEvent>::parse(const Json::Value& json) const {
  if (!validateJsonObject(json, "class AppTransferEvent", "transfer_event", {"transfer_id", "category", "code", "code_msg"},
                          log_))
    return nullptr;
  const std::string category = json["category"].asString();
  // An unknown name ends the parse before an event is made, so no event carries a guessed
  // category.
  const auto number = categoryNumbers().find(category);
  if (number == categoryNumbers().end()) {
    if (log_->is_enabled(logger::error))
      log_->error("cannot to parse AppTransferEvent: unknwon category: ", logger::escaped(category));
    return nullptr;
  }
  auto event = std::make_shared<AppTransferEvent>(TransferId(json["transfer_id"].asString()), number->second);
  // Accepts 0 to 4294967295; a negative or larger number throws instead of wrapping.
  event->setCode(json["code"].asUInt());
  // Each setter runs, also for absent members, which are set to an empty text.
  for (const TextMember& text : kTexts) ((*event).*text.set)(textOf(json, text.name));
  return event;
}

JsonConverter<AppTransferProgressEvent>::JsonConverter()
    : log_(logger::get_logger("JsonConverter<AppTransferProgressEvent>")) {}

// The five figures and the percentage are written by hand because parse requires them; the
// counters come from the table and are optional to a reader.
void JsonConverter<AppTransferProgressEvent>::format(const std::shared_ptr<AppTransferProgressEvent>& event,
                                                     Json::Value& json) const {
  json["type"] = "transfer_progress_event";
  json["transfer_id"] = event->getTransferId().toString();
  json["bytes_transferred"] = Json::UInt64(event->getBytesTransferred());
  json["bytes_total"] = Json::UInt64(event->getTotalBytes());
  json["time_remaining"] = Json::UInt64(event->getEstTimeRemaining());
  json["transfer_rate"] = Json::UInt64(event->getTransferRate());
  json["percent_complete"] = Json::UInt(event->getPercentComplete());
  // Kept as a local copy from a single call, so the counters written below all belong to the same
  // set of figures.
  const transfer_progress_stats stats = event->getOtherStats();
  for (const Counter& counter : kCounters) json[counter.name] = Json::UInt64(stats.*counter.field);
}

std::shared_ptr<AppTransferProgressEvent> JsonConverter<AppTransferProgressEvent>::parse(const Json::Value& json) const {
  if (!validateJsonObject(json, "class AppTransferProgressEvent", "transfer_progress_event",
                          {"transfer_id", "bytes_transferred", "bytes_total", "time_remaining", "transfer_rate",
                           "percent_complete"},
                          log_))
    return nullptr;
  auto event = std::make_shared<AppTransferProgressEvent>(TransferId(json["transfer_id"].asString()));
  event->setBytesTransferred(json["bytes_transferred"].asUInt64());
  event->setTotalBytes(json["bytes_total"].asUInt64());
  event->setEstTimeRemaining(json["time_remaining"].asUInt64());
  event->setTransferRate(json["transfer_rate"].asUInt64());
  // The event holds the percentage in one byte, so higher bits are dropped: 100 stays 100, while
  // 300 becomes 44.
  event->setPercentComplete(static_cast<std::uint8_t>(json["percent_complete"].asUInt() & 0xFF));
  // Starts zeroed, and the loop then assigns each counter in the table, with 0 for one the sender
  // did not write. The event gets the finished set in one call.
  transfer_progress_stats stats{};
  for (const Counter& counter : kCounters) stats.*counter.field = numberOf(json, counter.name);
  event->setOtherStats(stats);
  return event;
}

JsonConverter<SessionEvent>::JsonConverter() : log_(logger::get_logger("JsonConverter<SessionEvent>")) {}

void JsonConverter<SessionEvent>::format(const SessionEvent& event, Json::Value& json) const {
  json["type"] = "session_event";
  // As with categories, a state without a name leaves a frame that parse refuses for its missing
  // "state"; "_sid" is written either way.
  const auto name = stateNames().find(event.getState());
  if (name != stateNames().end()) {
    json["state"] = name->second;
  } else if (log_->is_enabled(logger::error)) {
    log_->error("cannot format SessionEvent state: ", static_cast<std::int32_t>(event.getState()));
  }
  json["_sid"] = event.getSessionId();
}

std::shared_ptr<SessionEvent> JsonConverter<SessionEvent>::parse(const Json::Value& json) const {
  if (!validateJsonObject(json, "class SessionEvent", "session_event", {"_sid", "state"}, log_)) return nullptr;
  const std::string sessionId = json["_sid"].asString();
  const std::string state = json["state"].asString();
  const auto number = stateNumbers().find(state);
  if (number == stateNumbers().end()) {
    if (log_->is_enabled(logger::error)) log_->error("cannot to parse SessionEvent: unknown state: ", logger::escaped(state));
    return nullptr;
  }
  // The cast can only yield a state listed in stateNames, since the number was found in its
  // inverse.
  return std::make_shared<SessionEvent>(static_cast<SessionEvent::State>(number->second), sessionId);
}

JsonConverter<SystemStatusEvent>::JsonConverter() : log_(logger::get_logger("JsonConverter<SystemStatusEvent>")) {}

void JsonConverter<SystemStatusEvent>::format(const SystemStatusEvent& event, Json::Value& json) const {
  json["type"] = "system_status";
  // An empty status is left out instead of written as "", so the reader fails on the missing key;
  // parse would refuse the empty text as well.
  if (!event.getStatus().empty()) {
    json["status"] = event.getStatus();
  } else if (log_->is_enabled(logger::error)) {
    log_->error("cannot format SystemStatusEvent state: ", event.getStatus());
  }
}

std::shared_ptr<SystemStatusEvent> JsonConverter<SystemStatusEvent>::parse(const Json::Value& json) const {
  if (!validateJsonObject(json, "class SystemStatusEvent", "system_status", {"status"}, log_)) return nullptr;
  const std::string status = json["status"].asString();
  // The key check lets "status": "" and "status": null through; both read as empty and are stopped
  // here.
  if (status.empty()) {
    if (log_->is_enabled(logger::error)) log_->error("cannot to parse SystemStateEvent: unknown state: ", status);
    return nullptr;
  }
  return std::make_shared<SystemStatusEvent>(status);
}

JsonConverter<AgentCommand>::JsonConverter() : log_(logger::get_logger("JsonConverter<AgentCommand>")) {}

// "cmd" is both the frame's type and the member with the command's name, so a frame looks like
// {"type":"cmd","cmd":"x","params":null,"_sid":"s"}. "params" is passed on as a JSON value,
// whatever its shape.
void JsonConverter<AgentCommand>::format(const std::shared_ptr<AgentCommand>& command, Json::Value& json) const {
  json["type"] = "cmd";
  json["cmd"] = command->getCommand();
  json["params"] = command->getParams();
  json["_sid"] = command->getSessionId();
}

std::shared_ptr<AgentCommand> JsonConverter<AgentCommand>::parse(const Json::Value& json) const {
  // "_sid" is not in the required list, so a command without a session is accepted; the setter
  // then isn't called.
  if (!validateJsonObject(json, "class AgentCommand", "cmd", {"cmd", "params"}, log_)) return nullptr;
  auto command = std::make_shared<AgentCommand>(json["cmd"].asString(), json["params"]);
  if (json.isMember("_sid")) command->setSessionId(json["_sid"].asString());
  return command;
}

// Two steps can refuse a text, each with its own log line: the reader, when it is not JSON, and
// parse, when the JSON is not a command frame. Both give an empty pointer.
std::shared_ptr<AgentCommand> JsonConverter<AgentCommand>::parseText(const std::string& text) const {
  Json::Value value;
  std::string failure;
  if (!JsonValueHelper::parseText(text, value, true, failure)) {
    // A peer's frame that does not parse is described, never shown (it may be cut inside a secret).
    if (log_->is_enabled(logger::error)) log_->error("failed to parse JSON object: ", failure);
    return nullptr;
  }
  return parse(value);
}
