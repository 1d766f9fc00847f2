#pragma once
// Stand-ins for the modules of the user process's controller that are not in this tree yet, each under
// the name and the container types its real class will have, so that the controller creates all twenty
// modules in their order and the rest of the process finds each one where it will be. They keep what
// they are given and do nothing else: no page session opens, no browser connects, no watched folder is
// delivered. Each is replaced by its real class (and this file shrinks) as that class arrives:
//
//   MsgProvider               (messaging/)       the page's messaging sessions (ISessionMessaging,
//                                                IMsgProvider): subscriptions kept, messages dropped
//   ApiTransferAdapter,       (portal/)          the page's transfer requests (IApiTransferAdapter): the
//   ApiTransferAdapterSecure                     user interface's handler kept, answers handed to the
//                                                registered ISessionMessaging
//   AutoDeliveryAdapter       (autodelivery/)    watched-folder delivery: nothing
//   WSBrowserListener         (userlib/browser/) the browser websocket server (IBrowserListener): the
//                                                page's settings kept, nothing listens

#include <map>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "messaging/IBrowserListener.h"
#include "messaging/ISessionMessaging.h"
#include "modules/base/IProcessModule.h"
#include "portal/IApiTransferAdapter.h"

class MsgProvider : public ISessionMessaging, public IProcessModule {
 public:
  MsgProvider();

  std::string getModuleName() override { return "MsgProvider"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

  void subscribe(const std::string& context, message_handler handler) override;
  void unsubscribe(const std::string& context) override;
  // No session is open here: the message is dropped with a debug line.
  void publish(const MessagingService::SessionMessage& message) override;
  void leaveAllSessions() override {}

 private:
  LoggerPtr log_;
  std::mutex mutex_;
  std::map<std::string, message_handler> handlers_;
};

class ApiTransferAdapter : public IApiTransferAdapter, public IProcessModule {
 public:
  ApiTransferAdapter();

  std::string getModuleName() override { return "ApiTransferAdapter"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

  void setApiEventHandler(ApiEventHandler* handler) override;
  void removeApiEventHandler() override;
  // To the registered ISessionMessaging; without one, logged and dropped.
  void sendResponse(const MessagingService::SessionMessage& message) override;

  ApiEventHandler* apiEventHandler();

 private:
  LoggerPtr log_;
  std::mutex handlerLock_;
  ApiEventHandler* handler_ = nullptr;
};

// The adapter that checks the page's files against the user's own choices.
class ApiTransferAdapterSecure : public ApiTransferAdapter {};

class AutoDeliveryAdapter : public IProcessModule {
 public:
  std::string getModuleName() override { return "AutoDeliveryAdapter"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}
};

class WSBrowserListener : public IProcessModule, public IBrowserListener {
 public:
  std::string getModuleName() override { return "WSBrowserListener"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

  void setVerifiedConnectionHandler(verified_handler handler) override;
  void setPortRange(const WSBrowserPortRange& range) override;
  void setServiceUrl(const std::string& host) override;

 private:
  std::mutex mutex_;
  verified_handler handler_;
  WSBrowserPortRange portRange_;
  std::string serviceHost_;
};
