#pragma once
// ApiTransferAdapter: the process module of the user process that serves the web page (module
// "ApiTransferAdapter", registered as IApiTransferAdapter). It subscribes one handler per page context
// at the messaging provider (ISessionMessaging of the ServiceContainer) and:
//
// - passes the dialog requests ("fileselect", "folderselect", "openfileselect", "openfolderselect",
//   "opendragbubble", "openfileselectbubble", "openfolder") to the desktop user interface's
//   ApiEventHandler, under the handler lock; without a handler they are dropped without a reply;
// - turns "upload" and "download" into transfer requests (ApiTransferRequest) that its generator
//   creates and starts, and answers the page with the outcome: a "response" in the request's context,
//   {"error":null,"status":"success"} or status "fail" with "Error occurred processing command: " and
//   the command's name;
// - sends "cancel_transfer" for "canceltransfer" and for every originator of a page's session that
//   timed out (user command 28), and "set_bandwidth" for "setbandwidth" (content that is no JSON
//   object, or a "bandwidth" that is an object or an array: "Bandwidth is invalid");
// - answers "getfilesize" (the sizes of the files it names) and "filemetadata" (acknowledged, then the
//   metadata reply) on a small pool of its own, so the page's other messages never wait for the disk
//   or the portal; stop drops what has not begun and waits for what runs;
// - acknowledges "triggerappupgrade" and publishes user command 19.
//
// The engine properties of every transfer request pass PageEngineProperties first: the page's
// "logging.path" is removed, and a request whose "jsId" or endpoints break their rules is refused with
// the warning event "PropertyException-INVALID_PROPERTY_VALUE" ("Property value is not allowed", the
// property) and then the transfer-failure event.
//
// This variant checks nothing else (the process controller's test mode); ApiTransferAdapterSecure adds
// the checks of the user's own files and folders.
//
// Logging: a page request's body never reaches a log line; the lines name the context and the message
// id (page texts with their control characters escaped).
//
// A context handler that meets an exception (a module it needs is not registered) logs it as an error
// and the message goes unanswered; nothing reaches the messaging provider.
//
// Threads: the context handlers run on the sessions' delivery workers, onCommandResponse on the
// command channel's thread, onSessionTimeout on the event notifier's thread, the file-size and
// metadata work on the pool. The handler lock guards only the user interface's handler; the pool has
// its own lock.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/TaskPool.h"
#include "logging/Logger.h"
#include "modules/Command.h"
#include "modules/DeliveryGate.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"
#include "portal/ApiTransferGenerator.h"
#include "portal/ApiTransferRequest.h"
#include "portal/IApiTransferAdapter.h"
#include "portal/MessageFormatter.h"

class ApiCommandFormatter;
class ISessionMessaging;
class MetadataController;

class ApiTransferAdapter : public IApiTransferAdapter, public IProcessModule {
 public:
  using SessionMessage = MessagingService::SessionMessage;

  // The workers of the file-size and metadata pool.
  static constexpr unsigned kBackgroundWorkers = 2;

  ApiTransferAdapter();
  ~ApiTransferAdapter() override;
  ApiTransferAdapter(const ApiTransferAdapter&) = delete;
  ApiTransferAdapter& operator=(const ApiTransferAdapter&) = delete;

  void setApiEventHandler(ApiEventHandler* handler) override;
  void removeApiEventHandler() override;
  void sendResponse(const SessionMessage& message) override;

  virtual void handleMetadataRequest(const SessionMessage& request);
  // {"error":null,"status":"success"} in the request's context.
  virtual void sendAck(const SessionMessage& request);
  virtual void onSessionTimeout(UserCommandMessage& command);
  virtual void cancelOriginatorTransfers(const std::string& originator, const std::string& session);
  virtual void subscribeAll();
  virtual void unsubscribeAll();
  virtual void unsubscribeSessionTimeout();
  virtual void onTransferRequest(const SessionMessage& request);
  virtual void onCommandResponse(std::shared_ptr<CommandResponse> response);
  virtual void submitRequest(std::shared_ptr<ApiTransferRequest> request);

  std::string getModuleName() override { return "ApiTransferAdapter"; }
  void initialize() override {}
  // Makes the pool, subscribes every context and the session time-out.
  void start() override;
  // Unsubscribes everything and ends the pool (work not begun is dropped, running work finishes).
  void stop() override;
  void cleanup() override {}

  // The originators of a session time-out's "originatorset": every piece before a comma (an empty one
  // too), the piece after the last comma when it is not empty; ascending, once each.
  static std::set<std::string> splitOriginatorSet(const std::string& text);

 protected:
  using Handler = std::function<void(const SessionMessage&)>;

  // The contexts and handlers that subscribeAll subscribes, in order.
  virtual std::vector<std::pair<std::string, Handler>> contextHandlers();

  // The page's request as a transfer document: messageToJson, with "transferConfig" the parsed
  // content in place of "content" when the content is JSON.
  Json::Value toTransferJson(const SessionMessage& request) const;
  // The engine-property rules on the request's content (which may change: "logging.path" goes); false
  // when the request was refused (its warning and failure events are sent).
  bool applyPropertyRules(SessionMessage& request);
  // The request's transfer, created and started: the plain road.
  void createTransfer(const SessionMessage& request);
  // Sends a refused request's warning event and then its transfer-failure event.
  void refuse(const UserCommandMessage& record, const SessionMessage& warning);
  // The addressing record of a request (payload "originator", "session", "transferconfig").
  UserCommandMessage recordOf(const SessionMessage& request) const;
  // The "getfilesize" reply; this variant looks at every path.
  virtual SessionMessage fileSizeReply(const SessionMessage& request);

  // Runs the work on the pool; dropped once the adapter is stopped.
  void runInBackground(std::function<void()> work);
  MetadataController& getMetadataController();
  ISessionMessaging& messaging() const;
  std::string describe(const SessionMessage& message) const;

  MessageFormatter formatter_;
  ApiTransferGenerator generator_;
  LoggerPtr log_;

 private:
  void forwardToUi(const SessionMessage& request);
  void onCancelTransfer(const SessionMessage& request);
  void onSetBandwidth(const SessionMessage& request);
  void onGetFileSize(const SessionMessage& request);
  void onFileMetadata(const SessionMessage& request);
  void onTriggerAppUpgrade(const SessionMessage& request);

  using task_pool = ts::ptl::task_pool<std::function<void()>>;

  ApiEventHandler* uiHandler_ = nullptr;
  std::mutex uiMutex_;  // guards uiHandler_, held while the user interface's handler runs
  std::shared_ptr<ApiCommandFormatter> commandFormatter_;
  std::mutex poolMutex_;  // guards pool_
  std::shared_ptr<task_pool> pool_;
  std::once_flag metadataOnce_;
  std::unique_ptr<MetadataController> metadata_;
  SubscriptionId timeoutSubscription_;
  std::vector<std::string> subscribed_;
  // The page requests of one start-stop run pass it; stop closes it, waiting for a request under way
  // on a session's thread, so that none runs once stop has returned.
  std::shared_ptr<modules::DeliveryGate> requestGate_;
};
