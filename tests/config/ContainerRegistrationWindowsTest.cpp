/*
 * Registers the configuration services in the static ServiceContainer, resolves them, and checks
 * that unregistering or destroying the registration takes them out again. The container outlives a
 * single test, so both tests finish with the two entries gone.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/AppPathConfigurator.h"
#include "config/ContainerRegistrationWindows.h"
#include "config/DebugModeService.h"
#include "config/IJsonConfig.h"
#include "modules/base/ServiceContainer.h"

namespace {
// The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
// type.
void expectUnregistered() {
  EXPECT_THROW(
      {
        try {
          ServiceContainer::resolve<IJsonConfig>();
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "invalid map<K, T> key");
          throw;
        }
      },
      std::out_of_range);
  EXPECT_THROW(ServiceContainer::resolve<AppPathConfigurator>(), std::out_of_range);
}
}  // namespace

TEST(ContainerRegistrationWindows, RegistersFreshServicesAndRemovesThem) {
  ContainerRegistrationWindows registration;
  registration.unregister();  // nothing registered yet: no error
  expectUnregistered();

  registration.registerAll();
  IJsonConfig* first = ServiceContainer::resolve<IJsonConfig>();
  EXPECT_EQ(first->getLogLevel(), "info");
  EXPECT_EQ(ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath().getUtf8String(), "");
  EXPECT_FALSE(DebugModeService().isDebugModeEnabled());

  // The pointer held in first is not used past this call, because its object is replaced.
  registration.registerAll();  // replaces both objects and entries
  EXPECT_NE(ServiceContainer::resolve<IJsonConfig>(), nullptr);
  EXPECT_EQ(ServiceContainer::resolve<IJsonConfig>()->getApiPort(), 10001);

  registration.unregister();
  expectUnregistered();
}

TEST(ContainerRegistrationWindows, DestructionRemovesOnlyItsOwnEntries) {
  {
    ContainerRegistrationWindows registration;
    registration.registerAll();
  }
  expectUnregistered();

  // Entries made by someone else after the registration stay.
  AppPathConfigurator other{fileops::FilePath("/base")};
  {
    ContainerRegistrationWindows registration;
    registration.registerAll();
    ServiceContainer::registerInstance<AppPathConfigurator>(&other);
  }
  // The registration had made an entry for the same type, but it now points to another object and
  // so survives the destructor.
  EXPECT_EQ(ServiceContainer::resolve<AppPathConfigurator>(), &other);
  EXPECT_THROW(ServiceContainer::resolve<IJsonConfig>(), std::out_of_range);
  // The entry points to a local object and has to go before that object does, or the container
  // would keep a dangling pointer for later tests.
  ServiceContainer::unregister<AppPathConfigurator>();
}
