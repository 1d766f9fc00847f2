#pragma once
// ApiTransferEventHandler: the event handler of one browser transfer (a page's "upload" or "download"),
// made by the browser transfer generator from the transfer's request once "create_transfer" has given
// the transfer id, and registered with the transfer event delegator under that id. For every record
// of its transfer it
// - sends the record's page message (TransferEventGenerator) to the originator and session of the
//   page's request, through IApiTransferAdapter::sendResponse; records without a page message
//   (metadata, states and event codes without a context) send nothing;
// - then runs the record's hook (TransferEventMapper), so the page always hears of the post-transfer
//   event before the transfer is announced as completed.
//
// End of a transfer: exactly one "Transfer completed" (user command 14, "transferid" = the record's
// transfer id), which makes the delegator drop the handler:
// - at the post-transfer event (event code 6) when the request's engine property "generate_manifest"
//   is not exactly "true";
// - otherwise at the metadata record, after the manifest was prepared (TransferEventHandler), copied
//   into Manifest/interactive as savedManifestName() and announced as "New manifest" (user command 24,
//   "manifestpathkey" = the copy's path) when it names an endpoint; the transfer client's file is
//   removed either way. A copy that fails, or a job id that is no plain file name, announces no
//   manifest (an error line) and the transfer still completes;
// - or, when the metadata record does not come within the ManifestWaitTimer's wait after the
//   post-transfer event, at the expiry, without a manifest (a warning line). A ManifestWaitTimer in
//   the ServiceContainer is used when one is registered; without one the transfer waits for its
//   metadata record without a bound (a warning line says so).
//
// Threads: records arrive on the agent link's delivery thread one at a time; the expiry runs on the
// timer's worker. The two only share the completion flag, so a transfer completes once whichever
// comes first. Logs as "ApiTransferEventHandler". Made with std::make_shared (the expiry holds the
// handler weakly).

#include <atomic>
#include <memory>
#include <string>

#include "common/FilePath.h"
#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "portal/ApiTransferRequest.h"
#include "portal/TransferEventHandler.h"

class ApiTransferEventHandler : public TransferEventHandler,
                                public std::enable_shared_from_this<ApiTransferEventHandler> {
 public:
  static constexpr const char* NAME = "ApiTransferEventHandler";
  static constexpr const char* PREFIX = "API_";

  explicit ApiTransferEventHandler(std::shared_ptr<ApiTransferRequest> request);
  ~ApiTransferEventHandler() override = default;

  void handleEvent(EventPtr event) override;
  void onMetadata(EventPtr event) override;
  void onTransferFinished(RecordPtr event) override;

  std::string getHandlerName() override { return NAME; }
  std::shared_ptr<TransferRequest> getRequest() override { return request_; }
  std::string getPrefix() override { return PREFIX + getTransferId(); }
  // The request's job id ("...engine.jsId" as the request read it).
  std::string getTransferId() override;

  // Publishes "Transfer completed" for the id.
  virtual void notifyTransferCompleted(const std::string& transferId);
  virtual void sendMessage(const MessagingService::SessionMessage& message);
  // Publishes "New manifest" with the path.
  virtual void notifyNewManifest(const std::string& manifestPath);
  // Copies the file into Manifest/interactive as `fileName`; the new path, or the empty path.
  virtual fileops::FilePath copyToInteractiveFolder(const std::string& manifestPath, const std::string& fileName);

  // The page message of the record, addressed to the page; empty when it has none.
  std::shared_ptr<MessagingService::SessionMessage> makeSessionMessage(const EventPtr& event);

 private:
  // notifyTransferCompleted, the first time only.
  void completeOnce(const std::string& transferId);
  void armManifestWait(const std::string& transferId);
  void disarmManifestWait(const std::string& transferId);
  void passManifestOn(const std::string& manifestPath);

  std::shared_ptr<ApiTransferRequest> request_;
  LoggerPtr log_;
  std::atomic<bool> completed_{false};
};
