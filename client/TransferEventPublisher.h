#pragma once
// TransferEventPublisher: the outermost layer of a transfer (around the event recorder). It turns
// every library notification of the transfer into the client's own records and publishes them on the
// transfer bus (IAppTransferEventBroker, looked up in the ServiceContainer for every record), from
// which the local-link sessions send them on:
//   events   category 2 by event type (0 pre-transfer: server and relay; 1 queued: the wait
//            estimate; 2, 3, 4 plain; 5 restart: retries; 6 post-transfer: status, size,
//            destination, the client's log file and the request's "transferType"); other types are
//            not published ("Did not find the corresponding event handler.");
//   states   category 1 with the state's number and name (STARTED adds the transfer type; FAILED,
//            CANCELED and COMPLETED the statistics' bytes transferred);
//   errors   category 3 with type, message and property (logged at debug for HOST_NOT_FOUND_ERROR,
//            at error for the others);
//   progress a progress record, only when the throttler lets it pass (its period from the
//            request's "progressThrottle", 3 s unless 1 to 60).
// After the POST_TRANSFER_EVENT of a transfer whose generate_manifest property is "true" it saves the
// statistics with their files as compact JSON in Manifest/temp/<transfer id>.json of the application
// folder (replaced whole, FileWriter) and publishes a category-4 record naming that file; a manifest
// that could not be written is not announced (an error line names the file and the cause).
//
// add*Handler registers on the wrapped layer a handler that runs this layer's step and then the
// handler given, with the same notification, on the library's delivery thread. It holds the publisher
// weakly, and whatever fails in a step (a missing value, the bus, the manifest) is logged and never
// keeps the notification from the handler given. init (once, before any handler) reads the request.
//
// No lock: the library delivers one notification at a time; the tables are written by init only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/TransferDecorator.h"
#include "client/TransferProgressThrottler.h"
#include "modules/AppTransferEvent.h"

namespace client {

class TransferEventPublisher : public TransferDecorator {
 public:
  TransferEventPublisher(std::shared_ptr<Plx::Transfer> wrapped, std::string requestText,
                         TransferProgressThrottler::Clock clock = TransferProgressThrottler::Clock());

  void init();

  Plx::SubscriptionHandle addEventHandler(Plx::EventHandler handler) override;
  Plx::SubscriptionHandle addProgressHandler(Plx::ProgressHandler handler) override;
  Plx::SubscriptionHandle addStateHandler(Plx::StateHandler handler) override;
  Plx::SubscriptionHandle addErrorHandler(Plx::ErrorHandler handler) override;

  // Writes the manifest file and answers its path; the empty text when it could not be written.
  virtual std::string saveManifest(const std::string& transferId, const std::string& manifest);

  const TransferProgressThrottler& throttler() const { return *throttler_; }
  std::string getTransferType() const { return transferType_; }

 private:
  using EventBuilder = std::shared_ptr<AppTransferEvent> (TransferEventPublisher::*)(const Plx::TransferEvent&);
  using StateBuilder = std::shared_ptr<AppTransferEvent> (TransferEventPublisher::*)(const Plx::TransferStateEvent&);

  void onEvent(const std::shared_ptr<Plx::TransferEvent>& event);
  void onState(const std::shared_ptr<Plx::TransferStateEvent>& state);
  void onError(const std::shared_ptr<Plx::TransferError>& error);
  void onProgress(const std::shared_ptr<Plx::TransferProgress>& progress);
  void publishMetadata();

  std::shared_ptr<AppTransferEvent> makeEvent(const Plx::TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onPreTransferEvent(const Plx::TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onTransferQueued(const Plx::TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onTransferEvent(const Plx::TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onRestartEvent(const Plx::TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onPostTransferEvent(const Plx::TransferEvent& event);
  std::shared_ptr<AppTransferEvent> onTransferStarted(const Plx::TransferStateEvent& state);
  std::shared_ptr<AppTransferEvent> onTransferEnded(const Plx::TransferStateEvent& state);
  std::shared_ptr<AppTransferEvent> makeStatusEvent(const Plx::TransferStateEvent& state);

  std::shared_ptr<TransferProgressThrottler> throttler_;
  std::map<int, EventBuilder> eventHandlers_;
  std::map<int, StateBuilder> stateHandlers_;
  std::string requestText_;
  std::string transferType_;
  LoggerPtr log_;
};

}  // namespace client
