#pragma once
// The services that the client's transfer layers find in the ServiceContainer, as stand-ins that
// record what they are given: the transfer bus (RecordingBroker), the HTTP module (RecordingHttpClient:
// every call recorded, none sent), a configuration whose "record-transfer-events" a test sets
// (LevelConfig), and the application's base folder in a temporary folder. ClientServices registers
// all four for its lifetime and empties the container at the end.
//
// The recorders are locked: the layers call them on the library's delivery thread.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AppPathConfigurator.h"
#include "config/JsonConfig.h"
#include "http/IHttpClientAdapter.h"
#include "modules/IAppTransferEventBroker.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/TempFolder.h"

namespace client_test {

class RecordingBroker : public IAppTransferEventBroker {
 public:
  void registerTransferEventHandler(IAppTransferEventHandler*) override {}
  void registerProgressEventHandler(IAppTransferEventHandler*) override {}
  void removeTransferEventHandler(IAppTransferEventHandler*) override {}
  void removeProgressEventHandler(IAppTransferEventHandler*) override {}
  void publishTransferEvent(std::shared_ptr<AppTransferEvent> event) override {
    if (onEvent) onEvent(*event);
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing) throw std::logic_error("TMPI task pool is not running");
    events_.push_back(std::move(event));
  }
  void publishProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing) throw std::logic_error("TMPI task pool is not running");
    progress_.push_back(std::move(event));
  }
  std::vector<std::shared_ptr<AppTransferEvent>> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::shared_ptr<AppTransferProgressEvent>> progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  // Set before the notifications arrive: a bus that refuses everything, a look at each event.
  bool failing = false;
  std::function<void(const AppTransferEvent&)> onEvent;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AppTransferEvent>> events_;
  std::vector<std::shared_ptr<AppTransferProgressEvent>> progress_;
};

class RecordingHttpClient : public IHttpClientAdapter {
 public:
  void getAsync(const RestRequest& info, RestCallback) override { add("GET", info); }
  std::shared_ptr<RestResponse> get(const RestRequest& info) override { return add("GET", info); }
  std::shared_ptr<RestResponse> post(const RestRequest& info) override { return add("POST", info); }
  void postAsync(const RestRequest& info, RestCallback) override { add("POST async", info); }
  std::shared_ptr<RestResponse> put(const RestRequest& info) override { return add("PUT", info); }
  std::shared_ptr<RestResponse> del(const RestRequest& info) override { return add("DELETE", info); }

  struct Sent {
    std::string method;
    RestRequest request;
  };
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<RestResponse> add(const std::string& method, const RestRequest& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Sent{method, info});
    return std::make_shared<RestResponse>();
  }
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// A configuration read from no file, with the recording level a test sets.
class LevelConfig : public JsonConfig {
 public:
  LevelConfig() : JsonConfig(fileops::FilePath()) {}
  std::string getRecordTransferEvents() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_;
  }
  void setLevel(const std::string& level) {
    std::lock_guard<std::mutex> lock(mutex_);
    level_ = level;
  }

 private:
  mutable std::mutex mutex_;
  std::string level_ = "off";
};

class ClientServices {
 public:
  ClientServices() : paths_(fileops::FilePath(folder.path())) {
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths_);
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    ServiceContainer::registerInstance<IAppTransferEventBroker>(&broker);
    ServiceContainer::registerInstance<IHttpClientAdapter>(&http);
  }
  ~ClientServices() { ServiceContainer::clear(); }
  ClientServices(const ClientServices&) = delete;
  ClientServices& operator=(const ClientServices&) = delete;

  TempFolder folder;
  LevelConfig config;
  RecordingBroker broker;
  RecordingHttpClient http;

 private:
  AppPathConfigurator paths_;
};

}  // namespace client_test
