#pragma once
// Stand-ins for the modules of the user process's controller that are not in this tree yet, each under
// the name and the container types its real class will have, so that the controller creates all twenty
// modules in their order and the rest of the process finds each one where it will be. They keep what
// they are given and do nothing else: no page request is checked or started, no watched folder is
// delivered. Each is replaced by its real class (and this file shrinks) as that class arrives:
//
//   ApiTransferAdapter,       (portal/)          the page's transfer requests (IApiTransferAdapter): the
//   ApiTransferAdapterSecure                     user interface's handler kept, answers handed to the
//                                                registered ISessionMessaging
//   AutoDeliveryAdapter       (autodelivery/)    watched-folder delivery: nothing

#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/base/IProcessModule.h"
#include "portal/IApiTransferAdapter.h"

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
