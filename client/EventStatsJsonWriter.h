#pragma once
// EventStatsJsonWriter: the statistics document of a finished transfer, as posted to the transfer's
// performance endpoint (never stored, never logged whole: it carries the API key).
//
// writeHeader sets "appVersion", "configTransferId", "os", "osVersion", "apiKey", "direction",
// "transferType", "usingProxy" (boolean), with a transfer "filesSummary" (object) and "exitCode"
// (integer), "provider" and an empty "events" array. Each notification appends one record to
// "events", in delivery order:
//   progress  {"type": "PROGRESS", "timestamp", "payload": {"BytesTransferred", "TotalBytes"}}
//   error     {"type": "ERROR", "timestamp", "payload": {"ErrorMessage"}}
//   state     {"type": <state name>, "timestamp"}                      (no payload)
//   event     {"type": <event type name>, "timestamp", "payload": {"Message"}}
// and a POST_TRANSFER_EVENT also sets "teclTransferId", "postTransferTime" and
// "totalBytesTransferred" (its "transferSize" text) at the top. finish removes an empty "events".
//
// logSummary writes one debug line with the three members that identify the post, never the key.

#include <json/value.h>

#include <memory>
#include <string>

#include "client/EventStatsWriter.h"

namespace client {

class EventStatsJsonWriter : public EventStatsWriter {
 public:
  EventStatsJsonWriter(const std::string& payloadText, std::shared_ptr<Plx::Transfer> transfer);

  void writeHeader() override;
  void finish() override;
  void writeProgress(const std::string& time, const Plx::TransferProgress& progress) override;
  void writeEvent(const std::string& time, const Plx::TransferEvent& event) override;
  void writeError(const std::string& time, const Plx::TransferError& error) override;
  void writeState(const std::string& time, const Plx::TransferStateEvent& state) override;

  Json::Value getJson() const { return document_; }
  // prefix + " postTransferTime: <t>, configTransferId: <id>, teclTransferId: <id>" at debug level.
  void logSummary(const std::string& prefix) const;

 private:
  void append(Json::Value record);

  Json::Value document_{Json::objectValue};
};

}  // namespace client
