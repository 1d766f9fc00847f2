/*
 * Turns what the transfer library reports into records and publishes them through the broker. Each
 * add...Handler registers a step through layered(); onEvent and onState then pick a record builder
 * from a table by number, while onError and onProgress fill their record directly. init fills
 * those tables and sets the throttler's period, so it has to run before the first handler is
 * added. The post-transfer event also leads to publishMetadata, which writes the manifest and
 * announces it after the event's own record.
 */
#include "client/TransferEventPublisher.h"

#include <exception>

#include "client/TransferControls.h"
#include "common/AppEnvironment.h"
#include "common/FileWriter.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/IAppTransferEventBroker.h"
#include "modules/base/ServiceContainer.h"
#include "portal/StatisticsParser.h"
#include "portal/TransferConfigProperties.h"

namespace client {

namespace {

// The reference is valid only while the broker itself is kept alive elsewhere, so use it within
// one statement, as the callers do, and do not store it.
IAppTransferEventBroker& broker() { return *ServiceContainer::resolve<IAppTransferEventBroker>(); }

}  // namespace

TransferEventPublisher::TransferEventPublisher(std::shared_ptr<Plx::Transfer> wrapped, std::string requestText,
                                               TransferProgressThrottler::Clock clock)
    : TransferDecorator(std::move(wrapped)),
      throttler_(std::make_shared<TransferProgressThrottler>(std::move(clock))),
      requestText_(std::move(requestText)),
      log_(logger::get_logger("TransferEventPublisher")) {}

// Without this call both tables are empty: events would not be published at all, while states
// would still go out as plain status records, without transfer type or byte count.
void TransferEventPublisher::init() {
  throttler_->setPeriod(TransferControls(requestText_).getProgressThrottle());
  transferType_ = TransferConfigProperties(requestText_).getProperty("transferType", std::string());
  // The types mapped to onTransferEvent need nothing beyond code and message. A new event type
  // reaches the bus only once it has a row here.
  eventHandlers_ = {{Plx::PRE_TRANSFER_EVENT, &TransferEventPublisher::onPreTransferEvent},
                    {Plx::TRANSFER_QUEUED, &TransferEventPublisher::onTransferQueued},
                    {Plx::PRE_FILE_EVENT, &TransferEventPublisher::onTransferEvent},
                    {Plx::TRANSFER_CANCELLED_EVENT, &TransferEventPublisher::onTransferEvent},
                    {Plx::BANDWIDTH_THROTTLE_EVENT, &TransferEventPublisher::onTransferEvent},
                    {Plx::RESTART_EVENT, &TransferEventPublisher::onRestartEvent},
                    {Plx::POST_TRANSFER_EVENT, &TransferEventPublisher::onPostTransferEvent}};
  stateHandlers_ = {{Plx::STARTED, &TransferEventPublisher::onTransferStarted},
                    {Plx::FAILED, &TransferEventPublisher::onTransferEnded},
                    {Plx::CANCELED, &TransferEventPublisher::onTransferEnded},
                    {Plx::COMPLETED, &TransferEventPublisher::onTransferEnded}};
}

// The handler given may be empty: layered() then runs the step alone, so events are published even
// with nobody outside listening. Each registration brings a step of its own, so adding two event
// handlers publishes one event twice.
Plx::SubscriptionHandle TransferEventPublisher::addEventHandler(Plx::EventHandler handler) {
  return getWrapped()->addEventHandler(layered(&TransferEventPublisher::onEvent, std::move(handler), log_));
}
Plx::SubscriptionHandle TransferEventPublisher::addProgressHandler(Plx::ProgressHandler handler) {
  return getWrapped()->addProgressHandler(layered(&TransferEventPublisher::onProgress, std::move(handler), log_));
}
Plx::SubscriptionHandle TransferEventPublisher::addStateHandler(Plx::StateHandler handler) {
  return getWrapped()->addStateHandler(layered(&TransferEventPublisher::onState, std::move(handler), log_));
}
Plx::SubscriptionHandle TransferEventPublisher::addErrorHandler(Plx::ErrorHandler handler) {
  return getWrapped()->addErrorHandler(layered(&TransferEventPublisher::onError, std::move(handler), log_));
}

void TransferEventPublisher::onEvent(const std::shared_ptr<Plx::TransferEvent>& event) {
  const int type = static_cast<int>(event->getEventType());
  if (log_->is_enabled(logger::debug)) {
    log_->debug("Transfer Event Event: ", Plx::TransferEvent::eventTypeName(type),
                ", with message: ", event->getEventMessage(), ", ID: ", event->name());
  }
  // Looked up with find because operator[] would insert a null member pointer for an unknown type,
  // and the call through it would be undefined.
  auto builder = eventHandlers_.find(type);
  if (builder == eventHandlers_.end()) {
    if (log_->is_enabled(logger::debug)) log_->debug("Did not find the corresponding event handler.");
  } else {
    // Caught here and not left to layered(), because the manifest below must still get its turn:
    // if the broker throws a std::exception on the POST_TRANSFER_EVENT record, the warning is
    // written and publishMetadata runs all the same.
    try {
      broker().publishTransferEvent((this->*builder->second)(*event));
    } catch (const std::exception& e) {
      log_->warning("Failed to publish transfer event: ", e.what());
    }
  }
  if (type != Plx::POST_TRANSFER_EVENT) return;
  try {
    publishMetadata();
  } catch (const std::exception& e) {
    log_->warning("Failed to publish transfer metadata: ", e.what());
  }
}

// There is no try block here: an exception from a builder or the broker ends the step, and
// layered() logs it before it runs the outer handler.
void TransferEventPublisher::onState(const std::shared_ptr<Plx::TransferStateEvent>& state) {
  const int number = static_cast<int>(state->getState());
  if (log_->is_enabled(logger::debug))
    log_->debug("Transfer Status Event: ", Plx::TransferStateEvent::stateName(number), ", ID: ", state->name());
  // Unlike an event type, a state without a row is still published, as the plain record of
  // makeStatusEvent.
  auto builder = stateHandlers_.find(number);
  broker().publishTransferEvent(builder == stateHandlers_.end() ? makeStatusEvent(*state)
                                                                : (this->*builder->second)(*state));
}

void TransferEventPublisher::onError(const std::shared_ptr<Plx::TransferError>& error) {
  const int type = static_cast<int>(error->getErrorType());
  const char* name = Plx::TransferError::errorTypeName(type);
  // The type decides only the log level; the record below is published in both cases.
  if (type == Plx::HOST_NOT_FOUND_ERROR) {
    if (log_->is_enabled(logger::debug)) log_->debug("Transfer Error Event: ", name, ", ID: ", error->name());
  } else {
    log_->error("Transfer Error Event: ", name, ", ID: ", error->name());
  }
  auto record = std::make_shared<AppTransferEvent>(TransferId(error->name()), AppTransferEvent::ERROR);
  record->setCode(static_cast<uint32_t>(type));
  record->setCodeMessage(error->getErrorMessage());
  record->setErrorPropertyName(error->getErrorProperty());
  broker().publishTransferEvent(record);
}

void TransferEventPublisher::onProgress(const std::shared_ptr<Plx::TransferProgress>& progress) {
  // Built before the throttler is asked because both outcomes log it, at trace when held back and
  // at debug when passed.
  const std::string text =
      std::to_string(progress->getBytesTransferred()) + "; Total: " + std::to_string(progress->getTotalBytes()) +
      "; Percentage: " + std::to_string(progress->getPercentComplete()) +
      "%; TimeRemaining: " + std::to_string(progress->getEta()) + "; Transfer ID: " + progress->name();
  // A throttled notification is held back from the bus only: returning ends this step, and
  // layered() goes on to the outer handler, which therefore sees the progress that the bus does
  // not.
  if (!throttler_->shouldPass(*progress)) {
    if (log_->is_enabled(logger::trace)) log_->trace("Transfer Progress Event (throttled). Transferred: ", text);
    return;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("Transfer Progress Event. Transferred: ", text);
  auto record = std::make_shared<AppTransferProgressEvent>(TransferId(progress->name()));
  record->setBytesTransferred(progress->getBytesTransferred());
  record->setTotalBytes(progress->getTotalBytes());
  record->setPercentComplete(progress->getPercentComplete());
  record->setEstTimeRemaining(progress->getEta());
  record->setTransferRate(progress->getFormattedRate());
  record->setOtherStats(progress->networkStats());
  broker().publishProgressEvent(record);
}

// The manifest check comes first, so the statistics with their files are not collected for a
// transfer that wants no manifest.
void TransferEventPublisher::publishMetadata() {
  if (!getWrapped()->isGenerateManifest()) return;
  const std::string id = getWrapped()->getTransferId();
  if (log_->is_enabled(logger::debug)) log_->debug("Generate Transfer Metadata Event for transfer: ", id);
  const std::string manifest = StatisticsParser().toJsonText(getWrapped()->getStatisticsWithFiles());
  // The file is written before the record goes out, so a receiver of the path does not look for a
  // file still to come.
  const std::string path = saveManifest(id, manifest);
  if (path.empty()) {
    // FileWriter's error line names the file and the cause; a manifest that is not there whole is not announced.
    log_->error("The manifest of transfer \"", id, "\" could not be saved: it is not announced");
    return;
  }
  if (log_->is_enabled(logger::trace)) log_->trace("Saved manifest for transfer \"", id, "\" to file \"", path, "\"");
  auto record = std::make_shared<AppTransferEvent>(TransferId(id), AppTransferEvent::METADATA);
  record->setManifestPath(path);
  broker().publishTransferEvent(record);
}

// Failure is told by the empty string, which publishMetadata tests. An override has to keep to
// that: a path only when the file is written, otherwise an empty text.
std::string TransferEventPublisher::saveManifest(const std::string& transferId, const std::string& manifest) {
  FileWriter writer(manifest, AppEnvironment::create()->getTempManifestFolder());
  writer.setFileName(transferId, ".json");
  return writer.write(true) ? writer.getPath().getUtf8String() : std::string();
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::makeEvent(const Plx::TransferEvent& event) {
  auto record = std::make_shared<AppTransferEvent>(TransferId(event.name()), AppTransferEvent::EVENT);
  record->setCode(static_cast<uint32_t>(event.getEventType()));
  record->setCodeMessage(event.getEventMessage());
  return record;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onPreTransferEvent(const Plx::TransferEvent& event) {
  auto record = makeEvent(event);
  record->setConnectedServer(event.getValue("connected_server"));
  record->setUsedRelay(event.getValue("used_relay"));
  if (log_->is_enabled(logger::debug)) {
    // Shapes the log line only: an empty used_relay reads "(no relay)" and "r1" reads "relay: r1",
    // while the record keeps the value as it came.
    const std::string relay = record->getUsedRelay().empty() ? "(no relay)" : "relay: " + record->getUsedRelay();
    log_->debug("Pre-Transfer Event. Connected server: ", record->getConnectedServer(), ", ", relay,
                ", ID: ", event.name());
  }
  return record;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onTransferQueued(const Plx::TransferEvent& event) {
  auto record = makeEvent(event);
  // The estimate is handed on as the event gives it, with no parsing and no unit added here.
  record->setEtaTime(event.getValue("WAIT_TIME_ESTIMATE"));
  return record;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onTransferEvent(const Plx::TransferEvent& event) {
  return makeEvent(event);
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onRestartEvent(const Plx::TransferEvent& event) {
  auto record = makeEvent(event);
  record->setCurrentRetry(event.getValue("currentRetry"));
  record->setMaxRetries(event.getValue("maxRetries"));
  return record;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onPostTransferEvent(const Plx::TransferEvent& event) {
  auto record = makeEvent(event);
  record->setStatus(event.getValue("status"));
  // This size is the one stated in the event; onTransferEnded takes its figure from the statistics
  // instead, so the two records draw on separate sources.
  record->setBytesTransferred(event.getValue("transferSize"));
  record->setDestination(event.getValue("destination"));
  record->setLogFile(logger::log_file_path());
  record->setTransferType(transferType_);
  return record;
}

// Serves both as the start of the richer state records below and, through onState, as the whole
// record for states without a row.
std::shared_ptr<AppTransferEvent> TransferEventPublisher::makeStatusEvent(const Plx::TransferStateEvent& state) {
  const int number = static_cast<int>(state.getState());
  auto record = std::make_shared<AppTransferEvent>(TransferId(state.name()), AppTransferEvent::STATUS);
  record->setCode(static_cast<uint32_t>(number));
  record->setCodeMessage(Plx::TransferStateEvent::stateName(number));
  return record;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onTransferStarted(const Plx::TransferStateEvent& state) {
  auto record = makeStatusEvent(state);
  record->setTransferType(transferType_);
  return record;
}

std::shared_ptr<AppTransferEvent> TransferEventPublisher::onTransferEnded(const Plx::TransferStateEvent& state) {
  auto record = makeStatusEvent(state);
  // The figure is asked of the wrapped transfer at this moment, for failed and cancelled transfers
  // as well as completed ones. The setter is given text, so 1048576 bytes become "1048576".
  record->setBytesTransferred(std::to_string(getWrapped()->getStatisticsWithFiles().totalTransferredBytes));
  return record;
}

}  // namespace client
