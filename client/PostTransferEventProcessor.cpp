/*
 * Passes each notification down the chain and, at the end-of-transfer event, replays the collected
 * ones into two separate outputs. The local file is written first, then the document is posted if
 * the payload names an endpoint with an acceptable scheme. Both outputs read the same collection
 * without changing it, so neither depends on the other having run.
 */
#include "client/PostTransferEventProcessor.h"

#include <exception>

#include "client/EventStatsFileWriter.h"
#include "client/EventStatsJsonWriter.h"
#include "client/InfoLevelEventFilter.h"
#include "client/PLTransferPerfRestCall.h"
#include "config/IJsonConfig.h"
#include "http/RestLogMask.h"
#include "modules/base/ServiceContainer.h"
#include "portal/TransferConfigProperties.h"

namespace client {

namespace {

bool isHttps(const std::string& url) {
  static const std::string scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

PostTransferEventProcessor::PostTransferEventProcessor(std::shared_ptr<IEventProcessor> next,
                                                       std::shared_ptr<EventCollection> collection,
                                                       std::string payloadText, std::shared_ptr<Plx::Transfer> transfer)
    : next_(std::move(next)),
      collection_(std::move(collection)),
      payloadText_(std::move(payloadText)),
      transfer_(std::move(transfer)),
      log_(logger::get_logger("PostTransferEventProcessor")) {}

void PostTransferEventProcessor::process(int64_t timestamp,
                                         const std::shared_ptr<Plx::TransferNotification>& notification) {
  if (!notification) return;
  // Forwarding comes first so that the final event can reach the collection before the statistics
  // are made from it.
  next_->process(timestamp, notification);
  if (notification->kind() != Plx::TRANSFER_NOTIFICATION_EVENT) return;
  auto* event = dynamic_cast<const Plx::TransferEvent*>(notification.get());
  if (event != nullptr && event->getEventType() == Plx::POST_TRANSFER_EVENT) onTransferFinished();
}

void PostTransferEventProcessor::onTransferFinished() {
  // The level is read from the configuration at the end of the transfer and decides only about the
  // local file; the post below goes ahead at "off" too.
  const std::string level = ServiceContainer::resolve<IJsonConfig>()->getRecordTransferEvents();
  if (level != "off") {
    if (log_->is_enabled(logger::info)) log_->info("Writing local stats file at ", level, " level");
    try {
      writeLocalStats();
    } catch (const std::exception& e) {
      // The error stops here so that a failed file, for instance on a full disk, doesn't prevent
      // the post.
      log_->error("Writing the local stats file failed: ", e.what());
    }
  }
  const std::string endpoint = TransferConfigProperties(payloadText_).getMetricsEndpoint();
  if (endpoint.empty()) {
    if (log_->is_enabled(logger::debug)) log_->debug("No stats posted - no endpoint was specified");
    return;
  }
  // The document carries the API key: it never crosses the network in the clear.
  if (!isHttps(endpoint)) {
    // The URL is masked because an endpoint may carry secrets in its own text.
    log_->warning("No stats posted - the endpoint is not https: ", rest::maskUrl(endpoint));
    return;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("Posting stats to ", rest::maskUrl(endpoint));
  try {
    postStats(endpoint);
  } catch (const std::exception& e) {
    log_->error("Posting stats failed: ", e.what());
  }
}

void PostTransferEventProcessor::writeLocalStats() {
  EventStatsFileWriter writer(payloadText_, transfer_);
  for (std::size_t i = 0; i < collection_->size(); ++i) {
    // The item is held by value, so its notification stays alive while the writer works on it.
    const NotificationItem item = collection_->at(i);
    writer.process(item.timestamp, item.notification);
  }
  writer.finish();
}

void PostTransferEventProcessor::postStats(const std::string& endpoint) {
  // Shared because the filter takes shared ownership of its next processor, while this method
  // still needs the writer for finish and getJson.
  auto writer = std::make_shared<EventStatsJsonWriter>(payloadText_, transfer_);
  writer->writeHeader();
  // A fresh filter with its own quota: if the collection holds progress of 10, 20, 30 and 40
  // bytes, only 10, 20 and 30 reach the document. File events collected at a more detailed level
  // are dropped here as well.
  InfoLevelEventFilter filter(writer);
  for (std::size_t i = 0; i < collection_->size(); ++i) {
    const NotificationItem item = collection_->at(i);
    filter.process(item.timestamp, item.notification);
  }
  // The document is taken only after finish, once the whole replay has gone through the writer.
  writer->finish();
  const Json::Value statistics = writer->getJson();
  writer->logSummary("sending telemetry data - ");
  // The temporary ends with this statement, before any answer is dealt with; a missing HTTP module
  // throws from here to the caller's catch.
  PLTransferPerfRestCall().send(endpoint, statistics);
}

}  // namespace client
