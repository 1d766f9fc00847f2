#pragma once
// The module that knows which proxy the process uses to reach the portal: it asks the proxy detector
// in its initialize phase and again whenever the network changes, and keeps the answer.
//
// A detection runs outside the lock that guards the kept answer, so getProxy never waits for one;
// a second mutex keeps detections from overlapping (a detector serves one at a time).
//
// Network changes arrive as "Network ip changed" user commands on the process's event notifier:
// start subscribes, stop unsubscribes (after which no delivery reaches the service). A service
// destroyed while still subscribed unsubscribes itself when its notifier is still registered.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/IProxyDetector.h"
#include "logging/Logger.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"

class ProxyService : public IProcessModule {
 public:
  // The host label the probe address puts before the configured portal server name.
  static constexpr const char* probeHostLabel = "api";

  // A detector from ProxyDetectorFactory::create.
  ProxyService();
  explicit ProxyService(std::shared_ptr<Proxy::IProxyDetector> detector);
  ~ProxyService() override;

  std::string getModuleName() override { return "ProxyService"; }
  // Detects the proxy; fails with std::out_of_range "invalid map<K, T> key" when no configuration
  // store is registered.
  void initialize() override;
  // Subscribes onNetworkChanged to NETWORK_IP_CHANGED on the registered IEventNotifier; fails with
  // std::out_of_range "invalid map<K, T> key" when none is registered.
  void start() override;
  void stop() override;
  void cleanup() override {}

  // A new copy of the kept proxy on every call; empty when none was detected.
  virtual std::shared_ptr<Proxy::Proxy> getProxy();
  // Detects anew for "https://" + probeHostLabel + "." + the configured REST server, and keeps the
  // result (an empty one included).
  virtual void detectProxy();

  // The name the HTTP module and the analytics reporter use for getProxy.
  std::shared_ptr<Proxy::Proxy> currentProxy() { return getProxy(); }

  // The reaction to a "Network ip changed" user command.
  void onNetworkChanged();

 private:
  std::shared_ptr<Proxy::IProxyDetector> detector_;
  std::shared_ptr<Proxy::Proxy> proxy_;
  std::mutex lock_;           // guards proxy_
  std::mutex detectionLock_;  // one detection at a time
  IEventNotifier* notifier_ = nullptr;  // the notifier of the subscription; set by start, cleared by stop
  SubscriptionId subscription_;
  LoggerPtr log_;
};
