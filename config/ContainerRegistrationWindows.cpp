/*
 * Builds the two services, keeps them alive through shared pointers and lends the container raw
 * pointers to them. Entries are therefore withdrawn before their objects are released, on a
 * repeated registration as well as on destruction.
 */
#include "config/ContainerRegistrationWindows.h"

#include "common/AppPathConfigurator.h"
#include "config/JsonConfig.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"

namespace {

// Erases the entry of T when it points at `object`.
template <typename T> void unregisterIfSame(const T* object) {
  // The comparison spares an entry that someone else has since registered for the type.
  // isRegistered comes first because resolving an absent type throws.
  if (object && ServiceContainer::isRegistered<T>() && ServiceContainer::resolve<T>() == object)
    ServiceContainer::unregister<T>();
}

}  // namespace

ContainerRegistrationWindows::ContainerRegistrationWindows()
    : log_(logger::get_logger("AppPathRegistrationWindows")) {}

ContainerRegistrationWindows::~ContainerRegistrationWindows() { unregisterOwn(); }

void ContainerRegistrationWindows::registerAll() {
  // Both objects are made before the old entries are withdrawn, so an exception here leaves the
  // earlier registration intact.
  auto configurator = std::make_shared<AppPathConfigurator>(fileops::FilePath());
  auto config = std::make_shared<JsonConfig>(fileops::FilePath());
  // Replacing the objects releases the old ones: their entries must not outlive them.
  unregisterOwn();
  configurator_ = std::move(configurator);
  config_ = std::move(config);
  ServiceContainer::registerInstance<AppPathConfigurator>(configurator_.get());
  ServiceContainer::registerInstance<IJsonConfig>(config_.get());
}

void ContainerRegistrationWindows::unregister() {
  ServiceContainer::unregister<AppPathConfigurator>();
  ServiceContainer::unregister<IJsonConfig>();
}

void ContainerRegistrationWindows::unregisterOwn() {
  unregisterIfSame<AppPathConfigurator>(configurator_.get());
  unregisterIfSame<IJsonConfig>(config_.get());
}
