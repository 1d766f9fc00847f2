/*
 * Builds the statistics as one JSON object held in document_. The order of use is writeHeader,
 * then process for each notification, then finish. The header sets "events" to a new empty array,
 * so writing it after notifications have been fed would discard their records. The write methods
 * build a record and hand it to append, and the post-transfer event also sets members at the top
 * of the document.
 */
#include "client/EventStatsJsonWriter.h"

#include <exception>

namespace client {

EventStatsJsonWriter::EventStatsJsonWriter(const std::string& payloadText, std::shared_ptr<Plx::Transfer> transfer)
    : EventStatsWriter(payloadText, std::move(transfer), "EventStatsJsonWriter") {}

void EventStatsJsonWriter::writeHeader() {
  document_["appVersion"] = appVersion();
  document_["configTransferId"] = configurationId();
  document_["os"] = osName();
  document_["osVersion"] = osVersion();
  // From here on document_, and each copy that getJson gives out, contains the key.
  document_["apiKey"] = apiKey();
  document_["direction"] = direction();
  document_["transferType"] = transferType();
  document_["usingProxy"] = usingProxy();
  // Leaving both members out lets a reader tell a missing transfer from one that ended with exit
  // code 0.
  if (hasTransfer()) {
    document_["filesSummary"] = filesSummary();
    document_["exitCode"] = Json::Int(exitCode());
  }
  document_["provider"] = provider();
  document_["events"] = Json::Value(Json::arrayValue);
}

void EventStatsJsonWriter::append(Json::Value record) {
  Json::Value& events = document_["events"];
  // Looking up a missing "events" creates it as null; making it an array here lets records be
  // added even when no header was written.
  if (!events.isArray()) events = Json::Value(Json::arrayValue);
  events.append(std::move(record));
}

void EventStatsJsonWriter::writeProgress(const std::string& time, const Plx::TransferProgress& progress) {
  Json::Value record(Json::objectValue);
  record["type"] = "PROGRESS";
  record["timestamp"] = time;
  // The 64-bit type keeps counts above 4294967295 whole, such as 5368709120 for 5 GiB.
  record["payload"]["BytesTransferred"] = Json::UInt64(progress.getBytesTransferred());
  record["payload"]["TotalBytes"] = Json::UInt64(progress.getTotalBytes());
  append(std::move(record));
}

void EventStatsJsonWriter::writeError(const std::string& time, const Plx::TransferError& error) {
  Json::Value record(Json::objectValue);
  record["type"] = "ERROR";
  record["timestamp"] = time;
  record["payload"]["ErrorMessage"] = valueOf(error, "error_message");
  append(std::move(record));
}

void EventStatsJsonWriter::writeState(const std::string& time, const Plx::TransferStateEvent& state) {
  Json::Value record(Json::objectValue);
  record["type"] = Plx::TransferStateEvent::stateName(static_cast<int>(state.getState()));
  record["timestamp"] = time;
  append(std::move(record));
}

void EventStatsJsonWriter::writeEvent(const std::string& time, const Plx::TransferEvent& event) {
  const int type = static_cast<int>(event.getEventType());
  Json::Value record(Json::objectValue);
  record["type"] = Plx::TransferEvent::eventTypeName(type);
  record["timestamp"] = time;
  record["payload"]["Message"] = eventMessage(event);
  append(std::move(record));
  // The event is already in the array; these members repeat its key facts at the top, and a later
  // event of this type overwrites them. The size stays text, so it appears as "1048576" in quotes,
  // unlike the numbers of a progress record.
  if (type == Plx::POST_TRANSFER_EVENT) {
    document_["teclTransferId"] = event.name();
    document_["postTransferTime"] = time;
    document_["totalBytesTransferred"] = valueOf(event, "transferSize");
  }
}

void EventStatsJsonWriter::finish() {
  // Membership is tested first because the lookup on a changeable document would itself add the
  // member.
  if (document_.isMember("events") && document_["events"].empty()) document_.removeMember("events");
}

void EventStatsJsonWriter::logSummary(const std::string& prefix) const {
  // Leaves early so that the line is not put together when debug output is off.
  if (!log()->is_enabled(logger::debug)) return;
  try {
    // A member not yet set reads as empty text: before a post-transfer event the line shows no
    // time and no teclTransferId, but it is still written.
    auto member = [this](const char* name) {
      return document_.isMember(name) ? document_[name].asString() : std::string();
    };
    const std::string line = prefix + " postTransferTime: " + member("postTransferTime") +
                             ", configTransferId: " + member("configTransferId") +
                             ", teclTransferId: " + member("teclTransferId");
    log()->debug(line);
  } catch (const std::exception& e) {
    // A failure here costs only the summary line and does not reach the caller.
    log()->debug(prefix, " Error logging stats data: ", e.what());
  }
}

}  // namespace client
