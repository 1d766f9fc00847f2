#pragma once
// EventStatsWriter: the common part of the two writers of a finished transfer's statistics (the text
// file of the "perf" folder and the JSON document posted to the performance endpoint). A writer is an
// event processor: it is given the collected notifications one by one with their arrival times
// (process), is asked for its header (writeHeader) and then finishes (finish).
//
// process() formats the time as UTC text with milliseconds and "Z" (2024-03-05T07:08:09.012Z) and
// dispatches on the notification's kind: progress, error, event, state; any other kind is ignored.
//
// The transfer facts come from the payload text (the "create_transfer" payload, parsed once with
// TransferConfigProperties: a text that is not JSON, or lacks members, gives empty facts and the
// writers still write) and from the decorated transfer's statistics, when a transfer is given. A
// notification value that a writer reads and the notification lacks reads as the empty text, so a
// writer always writes what it has.
//
// The API key is a fact for the posted document only: no writer puts it into a file or a log line.
//
// A writer is made, fed and finished on one thread and not shared.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/IEventProcessor.h"
#include "logging/Logger.h"
#include "portal/TransferConfigProperties.h"
#include "sdk/Transfer.h"

namespace client {

class EventStatsWriter : public IEventProcessor {
 public:
  static constexpr const char* JS_ID = "com.tessarin.interactivetransfer.engine.jsId";
  static constexpr const char* API_KEY = "com.tessarin.interactivetransfer.engine.api_key";

  // loggerName: the concrete writer's name.
  EventStatsWriter(const std::string& payloadText, std::shared_ptr<Plx::Transfer> transfer,
                   const std::string& loggerName);
  ~EventStatsWriter() override = default;

  void process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) override;
  virtual void writeHeader() = 0;
  virtual void finish() = 0;
  virtual void writeProgress(const std::string& time, const Plx::TransferProgress& progress) = 0;
  virtual void writeEvent(const std::string& time, const Plx::TransferEvent& event) = 0;
  virtual void writeError(const std::string& time, const Plx::TransferError& error) = 0;
  virtual void writeState(const std::string& time, const Plx::TransferStateEvent& state) = 0;

  // The transfer facts, computed when asked.
  // "plId" for an "AutoDelivery" request, else the engine property jsId.
  std::string configurationId() const;
  std::string apiKey() const;
  std::string direction() const;
  std::string transferType() const;
  bool usingProxy() const;
  // The engine property messaging_provider, "pubnub" when it is empty.
  std::string provider() const;
  std::string osName() const { return "windows"; }
  std::string osVersion() const;
  std::string appVersion() const;
  // {"transferred", "skipped", "error"} of the transfer's statistics; {} without a transfer.
  Json::Value filesSummary() const;
  // The statistics' exit code; 0 without a transfer.
  uint16_t exitCode() const;
  bool hasTransfer() const { return transfer_ != nullptr; }
  const Plx::TransferStatistics* statistics() const;

  // The time stamp as UTC text with milliseconds and "Z".
  static std::string timeText(int64_t timestamp);
  // The notification's value under `key`, the empty text when it has none.
  static std::string valueOf(const Plx::TransferNotification& notification, const std::string& key);
  // The message of an event record: the "BANDWIDTH_THROTTLE" value of a bandwidth-throttle event,
  // the event message of any other.
  static std::string eventMessage(const Plx::TransferEvent& event);

 protected:
  const LoggerPtr& log() const { return log_; }

 private:
  TransferConfigProperties payload_;
  std::shared_ptr<Plx::Transfer> transfer_;
  LoggerPtr log_;
  mutable bool statisticsRead_ = false;
  mutable Plx::TransferStatistics statistics_;
};

}  // namespace client
