#pragma once
// WatchedFolderServices: what the watched-folder classes find in the ServiceContainer, for their
// tests: a real configuration store on a temporary file (with a key file of its own), the scripted
// portal, a recording task scheduler, a recording event notifier, the fake messaging provider and the
// real transfer event delegator. Registered on construction; at the end the entries that were there
// before come back (so a row's own services may stand inside a fixture's), the others are removed.

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/FilePath.h"
#include "config/IJsonConfig.h"
#include "config/JsonConfig.h"
#include "logging/Logger.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/TaskScheduler.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "portal/IPLRestClient.h"
#include "portal/TransferEventDelegator.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/autodelivery/ScriptedPortal.h"
#include "tests/messaging/FakeSessionMessaging.h"
#include "tests/support/RecordingEventNotifier.h"
#include "tests/support/TempFolder.h"

class WatchedFolderServices {
 public:
  // The configuration file holds `configText` at first.
  explicit WatchedFolderServices(const std::string& configText = "{}") {
    if (const char* keys = ::getenv("TESSARIN_KEY_FILE")) savedKeyFile_ = keys;
    ::setenv("TESSARIN_KEY_FILE", temp.file("installation.keys").c_str(), 1);
    temp.write("TessarinClient.json", configText);
    config.initialize();
    registerFor<IJsonConfig>(&config);
    registerFor<IPLRestClient>(&portal);
    registerFor<TaskScheduler>(&scheduler);
    registerFor<IEventNotifier>(&notifier);
    registerFor<ISessionMessaging>(&provider);
    registerFor<ITransferEventDelegator>(&delegator);
  }
  ~WatchedFolderServices() {
    for (auto restore = restores_.rbegin(); restore != restores_.rend(); ++restore) (*restore)();
    savedKeyFile_ ? ::setenv("TESSARIN_KEY_FILE", savedKeyFile_->c_str(), 1) : ::unsetenv("TESSARIN_KEY_FILE");
  }
  WatchedFolderServices(const WatchedFolderServices&) = delete;
  WatchedFolderServices& operator=(const WatchedFolderServices&) = delete;

  // The published user commands of one type, in order.
  std::vector<UserCommandMessage> commands(UserCommandType type) const {
    std::vector<UserCommandMessage> found;
    for (const UserCommandMessage& message : notifier.messages())
      if (message.getUserCommandType() == type) found.push_back(message);
    return found;
  }
  // The types of every published user command, in order.
  std::vector<int> publishedTypes() const {
    std::vector<int> types;
    for (const UserCommandMessage& message : notifier.messages()) types.push_back(message.getUserCommandType());
    return types;
  }
  std::string configText() const { return temp.read("TessarinClient.json"); }

  TempFolder temp;
  JsonConfig config{fileops::FilePath(temp.file("TessarinClient.json"))};
  ScriptedPortal portal;
  RecordingTaskScheduler scheduler;
  RecordingEventNotifier notifier;
  FakeSessionMessaging provider;
  TransferEventDelegator delegator;

 private:
  template <typename T> void registerFor(T* object) {
    T* before = ServiceContainer::isRegistered<T>() ? ServiceContainer::resolve<T>() : nullptr;
    ServiceContainer::registerInstance<T>(object);
    restores_.push_back([before] {
      if (before != nullptr)
        ServiceContainer::registerInstance<T>(before);
      else
        ServiceContainer::unregister<T>();
    });
  }

  std::optional<std::string> savedKeyFile_;
  std::vector<std::function<void()>> restores_;
};
