/*
 * Turns each notification into a typed call on the concrete writer and supplies the facts that the
 * writers put in their headers. process makes the time text once, then picks one of the four write
 * methods by kind. The facts come from three sources: the payload parsed in the constructor, the
 * machine and the installed program, and the transfer's statistics, which are read at first need
 * and then kept.
 */
#include "client/EventStatsWriter.h"

#include <stdexcept>

#include "common/DateTime.h"
#include "common/VersionCheckerWin.h"
#include "common/WindowsConfigChecker.h"

namespace client {

// The transfer may be null; the statistics methods then give their empty answers and the payload
// facts still work.
EventStatsWriter::EventStatsWriter(const std::string& payloadText, std::shared_ptr<Plx::Transfer> transfer,
                                   const std::string& loggerName)
    : payload_(payloadText), transfer_(std::move(transfer)), log_(logger::get_logger(loggerName)) {}

void EventStatsWriter::process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) {
  if (!notification) return;
  const std::string time = timeText(timestamp);
  switch (notification->kind()) {
    case Plx::TRANSFER_NOTIFICATION_PROGRESS:
      // The cast checks that the object really has the type its kind announces; on a mismatch it
      // gives null and the notification is dropped. The other three cases do the same.
      if (auto* progress = dynamic_cast<const Plx::TransferProgress*>(notification.get()))
        writeProgress(time, *progress);
      break;
    case Plx::TRANSFER_NOTIFICATION_ERROR:
      if (auto* error = dynamic_cast<const Plx::TransferError*>(notification.get())) writeError(time, *error);
      break;
    case Plx::TRANSFER_NOTIFICATION_EVENT:
      if (auto* event = dynamic_cast<const Plx::TransferEvent*>(notification.get())) writeEvent(time, *event);
      break;
    case Plx::TRANSFER_NOTIFICATION_STATE:
      if (auto* state = dynamic_cast<const Plx::TransferStateEvent*>(notification.get())) writeState(time, *state);
      break;
    default:
      break;
  }
}

// Any transfer type other than exactly "AutoDelivery", an empty one included, takes the id from
// the engine property.
std::string EventStatsWriter::configurationId() const {
  if (transferType() == "AutoDelivery") return payload_.getProperty("plId");
  return payload_.getConfigProperty(JS_ID);
}

std::string EventStatsWriter::apiKey() const { return payload_.getConfigProperty(API_KEY); }
std::string EventStatsWriter::direction() const { return payload_.getConfigProperty(TransferConfigProperties::MODE); }
std::string EventStatsWriter::transferType() const { return payload_.getProperty("transferType"); }
// Judged by the payload's proxy host alone, not by the proxy settings of the machine.
bool EventStatsWriter::usingProxy() const { return !payload_.getProxyHost().empty(); }

std::string EventStatsWriter::provider() const {
  const std::string configured = payload_.getMessagingProvider();
  return configured.empty() ? "pubnub" : configured;
}

std::string EventStatsWriter::osVersion() const { return WindowsConfigChecker().getOsVersion(); }
std::string EventStatsWriter::appVersion() const { return VersionCheckerWin().getCurrentVersion(); }

// The pointer leads to this writer's own member, so it is valid only as long as the writer. The
// cached fields are mutable because the const getters fill them.
const Plx::TransferStatistics* EventStatsWriter::statistics() const {
  if (!transfer_) return nullptr;
  // One reading per writer: the header's numbers all come from the same record.
  if (!statisticsRead_) {
    statistics_ = transfer_->getStatistics();
    // Set after the reading, so that if getStatistics throws, the next call tries again.
    statisticsRead_ = true;
  }
  return &statistics_;
}

// With 3 files transferred, 1 skipped and none in error, the result is {"transferred": 3,
// "skipped": 1, "error": 0}.
Json::Value EventStatsWriter::filesSummary() const {
  Json::Value summary(Json::objectValue);
  if (const Plx::TransferStatistics* s = statistics()) {
    summary["transferred"] = Json::UInt64(s->filesTransferred);
    summary["skipped"] = Json::UInt64(s->filesSkipped);
    summary["error"] = Json::UInt64(s->filesInError);
  }
  return summary;
}

// A 0 can also be a real exit code; a caller that must tell the two apart asks hasTransfer first,
// as the JSON writer does.
uint16_t EventStatsWriter::exitCode() const {
  const Plx::TransferStatistics* s = statistics();
  return s != nullptr ? s->exitCode : 0;
}

// The count is in 100-nanosecond ticks, so 10000 make a millisecond: 17096224890120000 gives
// 2024-03-05T07:08:09.012Z.
std::string EventStatsWriter::timeText(int64_t timestamp) {
  using TessarinApp::DateTime;
  return DateTime().toIsoString(DateTime::TimePoint(DateTime::Ticks(timestamp)));
}

std::string EventStatsWriter::valueOf(const Plx::TransferNotification& notification, const std::string& key) {
  try {
    return notification.getValue(key);
  } catch (const std::out_of_range&) {
    return std::string();
  }
}

std::string EventStatsWriter::eventMessage(const Plx::TransferEvent& event) {
  const int type = static_cast<int>(event.getEventType());
  // A throttle event has its text under a key of its own; if the chosen key is missing, valueOf
  // makes the message empty.
  return valueOf(event, type == Plx::BANDWIDTH_THROTTLE_EVENT ? "BANDWIDTH_THROTTLE" : "event_message");
}

}  // namespace client
