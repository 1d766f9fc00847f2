#pragma once
// AutoDeliveryTransferEventHandler: the event handler of one watched-folder transfer, made by the
// driver's transfer generator once the transfer client has created the transfer, and registered with
// the transfer event delegator under the transfer's id. It reports the transfer to the portal, feeds
// the watched-folder menu, keeps the exclusion list of a download subscription and tells the driver
// that asked for the transfer when it is over.
//
// Records (routed by TransferEventMapper; a category outside its table is dropped with the debug line
// "Cannot find the handler for event category: unknown_category", as is every exception of a hook):
//   event 0, pre-transfer   protocol = the code message; the portal's "STARTING" status call
//   event 2, pre-file       currentFile = the code message (the file's full path); nothing is sent
//   progress                only once both are known: "Auto Delivery progress event" (34, the
//                           AutoDeliveryProgressEvent's payload plus "autoDeliveryId") at once, then
//                           the portal's progress call
//   event 6, post-transfer  "Auto Delivery post transfer event" (36, the subscription's payload) at
//                           once, then the portal's post-transfer call (its status from the code
//                           message: "SUCCESS", "FAILURE", "CANCELLED")
//   metadata                the completion step, below
// Other status and event codes, and errors, do nothing.
//
// Completion step, for the metadata record's "manifestPath": the manifest is prepared
// (TransferEventHandler::loadManifest: routing keys, the token sealed, the saved copy when
// "save-manifest" is on); when its compact text is not empty, a manifest whose "status" is
// "COMPLETED" gives its "files" as the exclusion list of a "DOWNLOAD" subscription
// (writeExclusionList), and the text goes to the portal's "/stat" call (sendManifest; the sealed token
// travels clear in that request only). Then the manifest file is removed (only a regular file in
// Manifest/temp), the outcome logged (ManifestCompletion) and "Transfer completed" (14) published with
// "transferid" (the record's transfer id), "requesterid" (the request's) and "transferstate"
// (TRANSFER_STATE_KEY: the post-transfer code message, empty when none came), which ends the driver's
// cycle, and "deliveredfiles" (DELIVERED_FILES_KEY: the names of the manifest's files that reached
// the server), so that a failed upload hands back only the rest. A missing or unreadable manifest
// still sends "null", writes no list and still completes ("deliveredfiles" "[]").
//
// Threads: records arrive one at a time on the process's event thread, and the hooks' own work (the
// user commands included) runs there. Every portal call, and the whole completion step with it, runs
// in record order on the handler's own PortalCallQueue, so a slow portal holds back no other
// transfer's records; a progress call waiting behind a call that is under way gives way to a newer
// one. "Transfer completed" comes after the manifest call has ended. A queued call keeps the handler
// alive until it has run; made with std::make_shared (the calls hold it shared); a handler that is not
// shared-owned makes its calls on the event thread.
//
// Portal answers: 401 and 403 publish "Subscription invalid" (30) once per call; others are logged as
// ParcelonRestCall does. The two calls that tell the portal a transfer's start and end are tried again
// until the portal hears them (ParcelonRestCall::heard: an answer that is not a 5xx): each time after
// "rest-call-timeout" seconds (IJsonConfig::getRestCallTimeout) through the TaskScheduler, with no limit
// on the attempts, holding the transfer's later calls (and so its "Transfer completed") back meanwhile;
// a scheduler that refuses the task (shutting down) or drops it unrun ends the retries with a warning.
// Progress and manifest calls are not retried. No log line holds a token. Logs as
// "AutoDeliveryTransferEventHandler".

#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "autodelivery/PortalCallQueue.h"
#include "logging/Logger.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLUserSubscription.h"
#include "portal/TransferEventHandler.h"

class AutoDeliveryTransferEventHandler : public TransferEventHandler,
                                         public std::enable_shared_from_this<AutoDeliveryTransferEventHandler> {
 public:
  static constexpr const char* NAME = "AutoDeliveryTransferEventHandler";
  static constexpr const char* PREFIX = "AD_";
  // The key of "Transfer completed" that carries the post-transfer code message.
  static constexpr const char* TRANSFER_STATE_KEY = "transferstate";
  // The key of "Transfer completed" that carries what the manifest says reached the server: a JSON
  // array of its files' names (ManifestCompletion::deliveredFiles; "[]" without a manifest).
  static constexpr const char* DELIVERED_FILES_KEY = "deliveredfiles";

  AutoDeliveryTransferEventHandler(std::shared_ptr<AutoDeliveryTransferRequest> request,
                                   std::shared_ptr<PLUserSubscription> subscription);
  ~AutoDeliveryTransferEventHandler() override = default;

  void handleEvent(EventPtr event) override;
  void onProgress(EventPtr event) override;
  void onMetadata(EventPtr event) override;
  void onPreFile(RecordPtr event) override;
  void onPreTransfer(RecordPtr event) override;
  void onTransferFinished(RecordPtr event) override;

  std::string getHandlerName() override { return NAME; }
  std::shared_ptr<TransferRequest> getRequest() override { return request_; }
  std::string getPrefix() override { return PREFIX + getTransferId(); }
  // The portal's id of the transfer (the request's plId).
  std::string getTransferId() override;
  std::shared_ptr<PLUserSubscription> getUserSubscription() override { return subscription_; }

  // The subscription's exclusion list from the manifest's "files"; only for "DOWNLOAD".
  virtual void writeExclusionList(const Json::Value& files);
  // The portal's manifest call with the manifest text.
  virtual void sendManifest(const std::string& manifestText);

  // Blocks until every portal call queued so far has ended.
  void waitForPortalCalls() { calls_.waitUntilIdle(); }

 private:
  // Runs `call` on the queue (a progress call: postProgress), holding the handler; on the calling
  // thread when the handler is not shared-owned.
  void queue(bool progress, std::function<void()> call);
  // Runs `call` (true: the portal heard it) until it is heard, as the header says; on the queue's thread.
  void callUntilHeard(const char* what, const std::function<bool()>& call);
  void completeTransfer(const std::string& manifestPath, const std::string& transferId,
                        const std::string& transferState);
  void publish(const UserCommandMessage& message);

  const std::shared_ptr<AutoDeliveryTransferRequest> request_;
  const std::shared_ptr<PLUserSubscription> subscription_;
  // Read and written on the event thread only; the queued calls take copies.
  std::string protocol_;
  std::string currentFile_;
  std::string transferState_;
  LoggerPtr log_;
  // Last: destroyed first, so queued calls never see the members go.
  PortalCallQueue calls_;
};
