/*
 * Creates bare downloads and uploads for a request text and, as a separate step, puts the recorder
 * and the publisher around a transfer. The split leaves the caller room to configure the bare
 * transfer before it is decorated. Nothing but the logger is kept between calls.
 */
#include "client/TransferFactory.h"

#include "client/CustomCompareDownload.h"
#include "client/CustomCompareUpload.h"
#include "client/TransferControls.h"
#include "client/TransferEventPublisher.h"
#include "client/TransferEventRecorder.h"
#include "logging/Logger.h"
#include "sdk/Transfer.h"

namespace client {

TransferFactory::TransferFactory() : log_(logger::get_logger("TransferFactory")) {}

std::shared_ptr<Plx::Transfer> TransferFactory::createDownload(const std::string& request) {
  client::TransferControls controls(request);
  auto transfer = std::make_shared<client::CustomCompareDownload>(controls.getExclusionEntries());
  if (log_->is_enabled(logger::debug))
    log_->debug("Creating ", controls.isCompare() ? "compare" : "exclusion", " download transfer with id: ",
                transfer->getTransferId());
  return transfer;
}

std::shared_ptr<Plx::Transfer> TransferFactory::createUpload(const std::string& request) {
  // For an upload the controls only choose the wording of the log line; the transfer is made
  // without them.
  const client::TransferControls controls(request);
  auto transfer = std::make_shared<client::CustomCompareUpload>();
  if (log_->is_enabled(logger::debug))
    log_->debug("Creating ", controls.isCompare() ? "compare" : "filtered", " upload transfer with id: ",
                transfer->getTransferId());
  return transfer;
}

std::shared_ptr<Plx::Transfer> TransferFactory::decorate(const std::shared_ptr<Plx::Transfer>& transfer,
                                                         const std::string& request) {
  auto recorder = std::make_shared<client::TransferEventRecorder>(transfer, request);
  // The recorder needs its chain before handlers are registered through it, so this comes before
  // the publisher is built around it.
  recorder->buildChain();
  auto publisher = std::make_shared<client::TransferEventPublisher>(recorder, request);
  publisher->init();
  return publisher;
}

}  // namespace client
