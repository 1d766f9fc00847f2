#pragma once
// PostTransferEventProcessor: the head of a transfer's chain of event processors. It forwards every
// notification to the level filter (and through it to the collection) and, when the notification is
// the end of the transfer (POST_TRANSFER_EVENT; already collected when the filter let it pass), makes
// the transfer's statistics:
//   - unless "record-transfer-events" is "off": the local statistics file (EventStatsFileWriter over
//     every collected item; info "Writing local stats file at <level> level");
//   - when the request's transferConfig names "app.metrics.performance.endpoint": the statistics
//     document (EventStatsJsonWriter behind an InfoLevelEventFilter: at most three progress records
//     and no PRE_FILE_EVENT whatever the level) posted there with PLTransferPerfRestCall (debug
//     "Posting stats to <endpoint>"); without one, debug "No stats posted - no endpoint was
//     specified".
// The document carries the transfer's API key, so it is posted to an https endpoint only: an endpoint
// of any other scheme is refused with the warning "No stats posted - the endpoint is not https: <url>".
// Each of the two outputs runs on its own: a failure of one (a writer that throws, no HTTP module) is
// logged as an error and never stops the other, nor the notification's way on. Endpoints are logged
// with their secrets masked.
//
// A second POST_TRANSFER_EVENT writes and posts again. Runs on the transfer's delivery thread; no lock.

#include <memory>
#include <string>

#include "client/EventCollection.h"
#include "client/IEventProcessor.h"
#include "logging/Logger.h"
#include "sdk/Transfer.h"

namespace client {

class PostTransferEventProcessor : public IEventProcessor {
 public:
  PostTransferEventProcessor(std::shared_ptr<IEventProcessor> next, std::shared_ptr<EventCollection> collection,
                             std::string payloadText, std::shared_ptr<Plx::Transfer> transfer);

  void process(int64_t timestamp, const std::shared_ptr<Plx::TransferNotification>& notification) override;
  virtual void onTransferFinished();
  virtual void writeLocalStats();
  virtual void postStats(const std::string& endpoint);

  const std::shared_ptr<IEventProcessor>& next() const { return next_; }

 private:
  std::shared_ptr<IEventProcessor> next_;
  std::shared_ptr<EventCollection> collection_;
  std::string payloadText_;
  std::shared_ptr<Plx::Transfer> transfer_;
  LoggerPtr log_;
};

}  // namespace client
