#include "http/ProxyService.h"

#include "config/IJsonConfig.h"
#include "http/ProxyDetectorFactory.h"
#include "modules/base/ServiceContainer.h"

ProxyService::ProxyService() : ProxyService(ProxyDetectorFactory::create()) {}

ProxyService::ProxyService(std::shared_ptr<Proxy::IProxyDetector> detector)
    : detector_(std::move(detector)), log_(logger::get_logger("ProxyService")) {}

ProxyService::~ProxyService() {
  // Only a notifier that is still registered is certain to be alive.
  if (notifier_ && ServiceContainer::isRegistered<IEventNotifier>() &&
      ServiceContainer::resolve<IEventNotifier>() == notifier_)
    stop();
}

void ProxyService::initialize() { detectProxy(); }

void ProxyService::start() {
  if (notifier_) return;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  subscription_ = notifier->subscribe(NETWORK_IP_CHANGED, [this](UserCommandMessage&) { onNetworkChanged(); });
  notifier_ = notifier;
}

void ProxyService::stop() {
  if (!notifier_) return;
  notifier_->unsubscribe(subscription_);
  notifier_ = nullptr;
}

std::shared_ptr<Proxy::Proxy> ProxyService::getProxy() {
  std::lock_guard<std::mutex> lock(lock_);
  return proxy_ ? std::make_shared<Proxy::Proxy>(*proxy_) : nullptr;
}

void ProxyService::detectProxy() {
  std::lock_guard<std::mutex> detection(detectionLock_);
  const std::string probe =
      std::string("https://") + probeHostLabel + "." + ServiceContainer::resolve<IJsonConfig>()->getRestServer();
  std::shared_ptr<Proxy::Proxy> found = detector_->detect(probe);
  std::lock_guard<std::mutex> lock(lock_);
  proxy_ = std::move(found);
}

void ProxyService::onNetworkChanged() {
  if (log_->is_enabled(logger::info)) log_->info("Network changed. Re-detecting proxy");
  detectProxy();
}
