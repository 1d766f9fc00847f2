#pragma once
// What the watched-folder driver tests share: the services of the user process in the
// ServiceContainer (a recording notifier that delivers when asked, the real transfer event delegator,
// a scripted command channel, a recording task scheduler, a proxy service that knows no proxy, an
// exclusion-list writer, a configuration file whose analytics go to a loopback sink), scripted portal
// calls, and drivers whose transfer event handlers are the portal tests' stand-in.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "autodelivery/AutoDeliveryDownload.h"
#include "autodelivery/AutoDeliveryUpload.h"
#include "config/JsonValueHelper.h"
#include "http/IGAReporter.h"
#include "http/ProxyService.h"
#include "modules/base/ServiceContainer.h"
#include "portal/AutoDeliveryTransferRequest.h"
#include "portal/PLDownloadTransferConfigRestCall.h"
#include "portal/PLTransferIdRestCall.h"
#include "portal/PLUploadTransferConfigRestCall.h"
#include "portal/TransferEventDelegator.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/portal/FakeTransferEventHandler.h"
#include "tests/portal/RecordingNotifier.h"
#include "tests/portal/ScriptedCmdChannel.h"
#include "tests/support/AnalyticsSink.h"
#include "tests/support/AnalyticsUrlConfig.h"
#include "tests/support/FakeExclusionFileWriter.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/TempFolder.h"

namespace drivers {

// What the portal's configuration call answers: a configuration, nothing, or "no.folder.access".
enum class Config { Given, None, Deferred };

inline const std::string kConfigReply =
    R"({"result":"SUCCESS","packageId":"pkg-1","downloadId":"dl-1","files":[{"fileId":"f-1"}],)"
    R"("transferConfig":{"com.tessarin.interactivetransfer.engine.remote_host":"ts.example.test"}})";
inline const std::string kDeferredReply = R"({"result":"FAILURE","resultCode":"no.folder.access"})";

// The reply of a scripted configuration call, parsed as the real call parses it.
template <typename Call> std::shared_ptr<AutoDeliveryTransferRequest> answer(Call& call, Config config) {
  switch (config) {
    case Config::Given:
      return call.parseResponse(kConfigReply);
    case Config::Deferred:
      return call.parseResponse(kDeferredReply);
    case Config::None:
      break;
  }
  return nullptr;
}

// The portal's transfer ids in turn ("PL-1", "PL-2", ... once the script is used up); counts the calls.
struct ScriptedTransferIdCall : PLTransferIdRestCall {
  using PLTransferIdRestCall::PLTransferIdRestCall;
  std::string execute() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    if (ids.empty()) return "PL-" + std::to_string(calls);
    const std::string id = ids.front();
    ids.pop_front();
    return id;
  }
  std::mutex mutex;
  std::deque<std::string> ids;
  int calls = 0;
};

struct ScriptedDownloadConfig : PLDownloadTransferConfigRestCall {
  using PLDownloadTransferConfigRestCall::PLDownloadTransferConfigRestCall;
  std::shared_ptr<AutoDeliveryTransferRequest> execute() override {
    Config config = Config::Given;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      if (!script.empty()) {
        config = script.front();
        script.pop_front();
      }
    }
    return answer(*this, config);
  }
  std::mutex mutex;
  std::deque<Config> script;
  int calls = 0;
};

// Keeps the file list of every call (the "fileName" of each file) and the sizes it announced.
struct ScriptedUploadConfig : PLUploadTransferConfigRestCall {
  using PLUploadTransferConfigRestCall::PLUploadTransferConfigRestCall;
  std::shared_ptr<AutoDeliveryTransferRequest> execute() override {
    const Json::Value files = serializeFilesToJson();
    Config config = Config::Given;
    {
      std::lock_guard<std::mutex> lock(mutex);
      asked.emplace_back();
      announced.emplace_back();
      for (const auto& file : files) {
        asked.back().push_back(file["fileName"].asString());
        announced.back().push_back(file["fileSize"].asUInt64());
      }
      if (!script.empty()) {
        config = script.front();
        script.pop_front();
      }
    }
    return answer(*this, config);
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return asked;
  }
  std::vector<std::vector<std::uint64_t>> sizes() {
    std::lock_guard<std::mutex> lock(mutex);
    return announced;
  }
  std::mutex mutex;
  std::deque<Config> script;
  std::vector<std::vector<std::string>> asked;
  std::vector<std::vector<std::uint64_t>> announced;
};

// A driver whose transfers get the portal tests' stand-in handler, so that no record reaches the
// portal.
template <typename Driver> class Testable : public Driver {
 public:
  using Driver::Driver;
  std::shared_ptr<TransferEventHandler> makeEventHandler(std::shared_ptr<TransferRequest>) override {
    return std::make_shared<FakeAutoDeliveryHandler>(this->getSubscription()->getAutoDeliveryId());
  }
};

class Fixture {
 public:
  explicit Fixture(const std::string& settings = "{}")
      : config(configFolder.write("TessarinClient.json", settings), sink.url()) {
    config.load();
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    ServiceContainer::registerInstance<TaskScheduler>(&tasks);
    ServiceContainer::registerInstance<ProxyService>(&proxies);
    ServiceContainer::registerInstance<IAutoDeliveryExclusionFileWriter>(&exclusions);
  }
  ~Fixture() {
    channel.stopDelivery();
    ServiceContainer::clear();
  }

  std::shared_ptr<PLUserSubscription> subscription(const std::string& direction, const std::string& folder,
                                                   std::uint32_t frequency = 300) const {
    auto portal = std::make_shared<PLPortalSubscription>();
    portal->setTransferDirection(direction);
    portal->setFolder(folder);
    portal->setPortalID("portal-7");
    portal->setPortalUrl("acme");
    portal->setPortalFolder("/Shared");
    portal->setMemberFolderPath("/Members/u");
    portal->setTransferFrequency(frequency);
    auto made = std::make_shared<PLUserSubscription>();
    made->setToken("token-1");
    made->setEmailAddress("u@example.test");
    made->setAutoDeliveryId("ad-1");
    made->setPortalSubscription(portal);
    return made;
  }

  // "Transfer completed" as the transfer's handler publishes it, delivered at once.
  // `delivered`: its "deliveredfiles" (none when empty).
  void complete(const std::string& requesterId, const std::string& transferId, const std::string& state = "SUCCESS",
                const std::string& delivered = std::string()) {
    UserCommandMessage message(TRANSFER_COMPLETED);
    message.setValue("requesterid", requesterId);
    message.setValue("transferid", transferId);
    message.setValue("transferstate", state);
    if (!delivered.empty()) message.setValue("deliveredfiles", delivered);
    notifier.publish(message);
    notifier.deliver();
  }
  std::vector<std::shared_ptr<CommandRequest>> sent(const std::string& name) const {
    std::vector<std::shared_ptr<CommandRequest>> found;
    for (const auto& request : channel.requests())
      if (request->getCommandName() == name) found.push_back(request);
    return found;
  }
  // The engine properties of the n-th "create_transfer".
  Json::Value created(std::size_t n) const {
    Json::Value document;
    JsonValueHelper::parseText(sent(CommandNames::CREATE_TRANSFER).at(n)->getPayload(), document, false);
    return document;
  }
  std::size_t monitorDone() const { return notifier.count(AUTO_DELIVERY_MONITOR_DONE); }

  TempFolder configFolder, temp;
  AnalyticsSink sink;
  AnalyticsUrlConfig config;
  RecordingNotifier notifier;
  TransferEventDelegator delegator;
  ScriptedCmdChannel channel;
  RecordingTaskScheduler tasks;
  ProxyService proxies{std::make_shared<FixedProxyDetector>()};
  FakeExclusionFileWriter exclusions;
};

}  // namespace drivers
