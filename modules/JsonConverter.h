#pragma once
// JsonConverter<T>: writes a record that crosses processes into the JSON object of its local-link
// frame (format) and reads it back (parse). The converters only fill and read JSON values; the sending
// code turns a value into text. Readers depend on member names only.
//
// parse gives an empty pointer, after at most one error line on the converter's logger
// ("JsonConverter<T>"), for a value that is not an object, lacks "type" or a required key, or has
// another "type". Conversions that the JSON library refuses (an object read as text, a negative number
// read as unsigned) throw its exception to the caller. format never fails: a category without a name
// is logged and left out, and the rest of the frame is written.
//
// A converter holds only its logger; make one where it is needed, on any thread.

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "logging/Logger.h"
#include "modules/AgentCommand.h"
#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/SessionEvent.h"
#include "modules/SystemStatusEvent.h"

// The common check of every parse: an object whose "type" is `expectedType` and that holds every
// required key. Its error lines begin "Cannot parse \"<typeName>\"".
bool validateJsonObject(const Json::Value& json, const std::string& typeName, const std::string& expectedType,
                        const std::vector<std::string>& requiredKeys, const LoggerPtr& log);

template <typename T> class JsonConverter;

template <> class JsonConverter<AppTransferEvent> {
 public:
  JsonConverter();
  // "type" "transfer_event", "transfer_id", "category" (1 "status", 2 "event", 3 "error", 4
  // "metadata"), "code" (unsigned), and the texts "code_msg", "status", "transferSize", "destination",
  // "currentRetry", "maxRetries", "etaTime", "logFile", "manifestPath", "connectedServer", "usedRelay",
  // "transferType", "errorPropertyName". The monitor id is not written.
  void format(const std::shared_ptr<AppTransferEvent>& event, Json::Value& json) const;
  // Requires "transfer_id", "category", "code" and "code_msg"; absent texts read as empty.
  std::shared_ptr<AppTransferEvent> parse(const Json::Value& json) const;

 private:
  LoggerPtr log_;
};

template <> class JsonConverter<AppTransferProgressEvent> {
 public:
  JsonConverter();
  // "type" "transfer_progress_event", "transfer_id", "bytes_transferred", "bytes_total",
  // "time_remaining", "transfer_rate", "percent_complete", then the 27 counters under their names.
  void format(const std::shared_ptr<AppTransferProgressEvent>& event, Json::Value& json) const;
  // Requires "transfer_id", "bytes_transferred", "bytes_total", "time_remaining", "transfer_rate" and
  // "percent_complete" (of which the low 8 bits are kept); absent counters read as 0.
  std::shared_ptr<AppTransferProgressEvent> parse(const Json::Value& json) const;

 private:
  LoggerPtr log_;
};

template <> class JsonConverter<SessionEvent> {
 public:
  JsonConverter();
  // "type" "session_event", "state" (0 "begun", 1 "ended"; another state is logged and left out) and
  // "_sid".
  void format(const SessionEvent& event, Json::Value& json) const;
  // Requires "_sid" and "state"; a state name other than "begun" or "ended" (case matters) gives empty.
  std::shared_ptr<SessionEvent> parse(const Json::Value& json) const;

 private:
  LoggerPtr log_;
};

template <> class JsonConverter<SystemStatusEvent> {
 public:
  JsonConverter();
  // "type" "system_status" and "status"; an empty status is logged and left out.
  void format(const SystemStatusEvent& event, Json::Value& json) const;
  // Requires "status"; an empty status gives empty.
  std::shared_ptr<SystemStatusEvent> parse(const Json::Value& json) const;

 private:
  LoggerPtr log_;
};

template <> class JsonConverter<AgentCommand> {
 public:
  JsonConverter();
  // "type" "cmd", "cmd" (the command), "params" (null when never set) and "_sid".
  void format(const std::shared_ptr<AgentCommand>& command, Json::Value& json) const;
  // Requires "cmd" and "params" (any value, null included); "_sid" is optional and reads as empty.
  std::shared_ptr<AgentCommand> parse(const Json::Value& json) const;
  // Reads the text (comments allowed) and parses the value; text that is not JSON is logged
  // ("failed to parse JSON object: " and the text) and gives empty.
  std::shared_ptr<AgentCommand> parseText(const std::string& text) const;

 private:
  LoggerPtr log_;
};
