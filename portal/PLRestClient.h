#pragma once
// PLRestClient: the user process's module of the three session calls (IPLRestClient), built by
// PLRestRequestBuilder and sent through PortalCall::send with the fixed session host label. It keeps
// no state between calls, publishes nothing, and its phases do nothing. The HTTP module and the
// configuration are looked up at each call; a missing one throws std::out_of_range to the caller.
#include <memory>
#include <string>

#include "logging/Logger.h"
#include "modules/base/IProcessModule.h"
#include "portal/IPLRestClient.h"

class PLRestRequestBuilder;

class PLRestClient : public IPLRestClient, public IProcessModule {
 public:
  PLRestClient();
  explicit PLRestClient(std::shared_ptr<PLRestRequestBuilder> builder);
  ~PLRestClient() override;

  std::shared_ptr<RestResponse> validateToken(const std::shared_ptr<PLUserSubscription>& subscription) override;
  std::shared_ptr<RestResponse> readConfiguration(const std::shared_ptr<PLUserSubscription>& subscription) override;
  std::shared_ptr<RestResponse> invalidateToken(const std::shared_ptr<PLUserSubscription>& subscription) override;

  std::string getModuleName() override { return "PLRestClient"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

 private:
  std::shared_ptr<PLRestRequestBuilder> builder_;
  LoggerPtr log_;
};
