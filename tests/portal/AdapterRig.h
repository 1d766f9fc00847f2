#pragma once
// AdapterRig: the API transfer adapter among the real modules it works with, for the adapter's tests:
// the real messaging provider with a page's browser session on a fake connection (clear traffic), the
// real event notifier and transfer event delegator, the real detectors on a home folder of the test's
// own (HOME), a scripted remote command channel as the transfer client, a proxy service that answers
// a fixed proxy, and a desktop user interface that records the dialog requests and answers the
// injection warnings by script.
//
// The page plays through send() and reads what it received with replies(); settle() waits until the
// notifier has delivered what was published before it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/AppPathConfigurator.h"
#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "messaging/MsgProvider.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/ApiEventHandler.h"
#include "portal/ApiTransferAdapter.h"
#include "portal/ApiTransferAdapterSecure.h"
#include "portal/TransferEventDelegator.h"
#include "tests/messaging/FakeBrowserConnection.h"
#include "tests/messaging/SessionFixtures.h"
#include "tests/portal/FakeProxyService.h"
#include "tests/portal/ScriptedCmdChannel.h"
#include "tests/support/Collector.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempFolder.h"

namespace adapter_test {

struct RigSettings : JsonConfig {
  RigSettings() : JsonConfig(fileops::FilePath()) {}
  std::uint16_t getUdpIpMtuSize() const override { return 0; }
  std::uint16_t getStatisticPeriodSecs() const override { return 3; }
  std::uint32_t getFileInjectionQueueSize() const override { return 100; }
  std::string getRestServer() const override { return "portal.test"; }
};

// The desktop user interface: records the page's dialog requests and the injection warnings; the test
// answers the oldest warning not answered yet with answer().
class RecordingUi : public ApiEventHandler {
 public:
  explicit RecordingUi(IEventNotifier& notifier) : notifier_(notifier) {
    for (UserCommandType type : {SHOW_FILE_INJECTION_WARNING, SHOW_FOLDER_INJECTION_WARNING})
      subscriptions_.push_back(notifier_.subscribe(type, [this](UserCommandMessage& warning) { warnings.add(warning); }));
  }
  ~RecordingUi() override {
    for (const auto& subscription : subscriptions_) notifier_.unsubscribe(subscription);
  }

  void handleApiGuiEvent(const MessagingService::SessionMessage& request) override { dialogs.add(request); }

  // Answers the next warning with this "dialogresult" (on the calling thread); false when none came.
  bool answer(const std::string& result) {
    if (!warnings.waitFor(answered_ + 1)) return false;
    UserCommandMessage reply = warnings.values().at(answered_++);
    reply.setValue(UserCommandKeys::INJECTION_DIALOG_RESULT_KEY, result);
    notifier_.sendResponse(reply);
    return true;
  }

  Collector<MessagingService::SessionMessage> dialogs;
  Collector<UserCommandMessage> warnings;

 private:
  IEventNotifier& notifier_;
  std::vector<SubscriptionId> subscriptions_;
  std::size_t answered_ = 0;
};

// A page on a browser session of the provider, in the clear, whose messages are never cut into parts.
class Page {
 public:
  Page(MsgProvider& provider, const std::string& sessionId)
      : connection(std::make_shared<FakeBrowserConnection>(sessionId, info(sessionId))) {
    provider.onNewBrowserConnection(connection);
  }
  static Json::Value info(const std::string& sessionId) {
    Json::Value value = session_test::browserInfo(sessionId, {"NONE"});
    value["providerinfo"]["maxsize"] = 1 << 24;
    return value;
  }

  // A request of the page; false when the session relayed it to nobody.
  bool send(const std::string& context, const std::string& content, const std::string& originator = "page-1",
            const std::string& messageId = "m-1") {
    // The part form: the content travels as a JSON string, exactly as the page wrote it.
    Json::Value frame = session_test::pageRequest(context, content, originator, messageId).to_json();
    frame["content"] = content;
    return connection->frame(session_test::text(frame));
  }
  std::vector<messaging::message> replies() const {
    std::vector<messaging::message> all;
    for (const auto& frame : connection->sent()) all.push_back(session_test::published(frame));
    return all;
  }
  bool waitForReplies(std::size_t count) const {
    return pollUntil([&] { return connection->sent().size() >= count; });
  }
  // The replies' contexts, in order.
  std::vector<std::string> contexts() const {
    std::vector<std::string> all;
    for (const auto& reply : replies()) all.push_back(reply.context);
    return all;
  }

  std::shared_ptr<FakeBrowserConnection> connection;
};

inline Json::Value parsed(const std::string& text) {
  Json::Value value;
  JsonValueHelper::parseText(text, value, false);
  return value;
}

constexpr const char* kEngine = "com.tessarin.interactivetransfer.engine.";
inline std::string engine(const std::string& name) { return std::string(kEngine) + name; }

class AdapterRig {
 public:
  explicit AdapterRig(bool secure = true)
      : home_("HOME", folder.path().c_str()),
        profile_("USERPROFILE", nullptr),
        drive_("HOMEDRIVE", nullptr),
        paths_(fileops::FilePath(folder.file("app"))) {
    std::filesystem::create_directories(folder.file("app"));
    std::filesystem::create_directories(folder.file("Downloads"));
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths_);
    ServiceContainer::registerInstance<IJsonConfig>(&settings);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    ServiceContainer::registerInstance<ProxyService>(&proxies);
    delegator.start();
    provider = std::make_unique<MsgProvider>();
    provider->registerInContainer();
    provider->initialize();
    ui = std::make_unique<RecordingUi>(notifier);
    if (secure)
      adapter = std::make_unique<ApiTransferAdapterSecure>();
    else
      adapter = std::make_unique<ApiTransferAdapter>();
    ServiceContainer::registerInstance<IApiTransferAdapter>(adapter.get());
    adapter->start();
    adapter->setApiEventHandler(ui.get());
    page = std::make_unique<Page>(*provider, "sess-1");
  }
  ~AdapterRig() {
    adapter->stop();
    provider->stop();
    channel.stopDelivery();
    page.reset();
    adapter.reset();
    ui.reset();
    provider.reset();
    delegator.stop();
    notifier.stop();
    ServiceContainer::clear();
  }

  // A file below the home folder, made with `bytes` bytes; its path.
  std::string file(const std::string& name, std::size_t bytes = 10) {
    return folder.write(name, std::string(bytes, 'x'));
  }
  // The user chose these paths in the file dialog for `originator`.
  void choose(const std::vector<std::string>& paths, const std::string& originator = "page-1") {
    UserCommandMessage selection(FILE_SELECTION_RESULT);
    selection.setValue(UserCommandKeys::ORIGINATOR_KEY, originator);
    selection.setValue(UserCommandKeys::FILE_LIST_KEY, JsonValueHelper::compactText(JsonValueHelper::toJsonArray(paths)));
    notifier.publish(selection);
    settle();
  }
  // Waits until the notifier has delivered everything published before.
  void settle() {
    std::mutex mutex;
    std::condition_variable changed;
    bool seen = false;
    const SubscriptionId marker = notifier.subscribe(UNUSED_42, [&](UserCommandMessage&) {
      std::lock_guard<std::mutex> lock(mutex);
      seen = true;
      changed.notify_all();
    });
    notifier.publish(UserCommandMessage(UNUSED_42));
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen; });
    lock.unlock();
    notifier.unsubscribe(marker);
  }

  // The engine properties of an upload of `files` (one per line) and of a download into `folder`.
  static Json::Value upload(const std::vector<std::string>& files) {
    Json::Value content(Json::objectValue);
    std::string lines;
    for (const auto& f : files) lines += f + "\n";
    content[engine("mode")] = "SEND";
    content[engine("files")] = lines;
    content[engine("destination_dir")] = "/";
    content[engine("jsId")] = "job-1";
    return content;
  }
  static Json::Value download(const std::string& folder) {
    Json::Value content(Json::objectValue);
    content[engine("mode")] = "RECEIVE";
    content[engine("files")] = "/remote/a.bin\n";
    content[engine("destination_dir")] = folder;
    content[engine("jsId")] = "job-2";
    return content;
  }

  std::vector<std::shared_ptr<CommandRequest>> sent(const std::string& name) const { return channel.requests(name); }

  TempFolder folder;
  RigSettings settings;
  EventNotifier notifier;
  TransferEventDelegator delegator;
  ScriptedCmdChannel channel;
  FakeProxyService proxies;
  std::unique_ptr<MsgProvider> provider;
  std::unique_ptr<RecordingUi> ui;
  std::unique_ptr<ApiTransferAdapter> adapter;
  std::unique_ptr<Page> page;

 private:
  ScopedVariable home_;
  ScopedVariable profile_;
  ScopedVariable drive_;
  AppPathConfigurator paths_;
};

}  // namespace adapter_test
