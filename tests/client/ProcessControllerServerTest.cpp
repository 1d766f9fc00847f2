// The client's module set: names and registrations in order, restart with a fresh set and one library
// start, and the failures of creation and of the library's end.

#include "client/ITransferManager.h"
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/ProcessControllerServer.h"
#include "client/WSCertGenerator.h"
#include "common/AppPathConfigurator.h"
#include "common/AsyncTaskPool.h"
#include "config/IJsonConfig.h"
#include "http/IHttpClientAdapter.h"
#include "http/ProxyService.h"
#include "modules/IAppTransferEventBroker.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/ISessionController.h"
#include "modules/ISystemEventBroker.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/client/ProbeModule.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempFolder.h"

using client::ProcessControllerServer;
using client::ITransferManager;
using client::WSCertGenerator;

namespace {

// Drives the real module list through two full lives of one controller: initialize, start and
// finalize run twice, and the second round only passes if the first left nothing behind in the
// module list, the container or the shared pool.
TEST(ProcessControllerServer, DefaultSetHoldsTheClientsModulesInOrderAndRestartsWithOneLibraryStart) {
  TempFolder folder;
  LibraryCounter library;
  // The local server on a free port, with a certificate already made (none is reported as repaired).
  link_test::useTestInstallationKeys();
  // The listener is opened only so that a free port number lands in this variable. It is closed at
  // once so that the controller's own server can bind that number.
  std::uint16_t port = 0;
  ::close(listenLoopback(1, port));
  folder.write("TessarinClient.json", "{\"api-port\": " + std::to_string(port) + "}");
  WSCertGenerator(fileops::FilePath(folder.path())).createCertificates();
  {
    // The inner scope ends the controller before the last check, because the library's end is tied
    // to the controller's destruction and not to finalize().
    ProcessControllerServer controller("TessarinClient", client::defaultModules(), library.hooks());
    controller.setCurrentAppBasePath(fileops::FilePath(folder.path()));
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      // A failed phase aborts the test here, since the lines below dereference what they resolve
      // from the container.
      ASSERT_EQ(controller.initialize(), 0);
      ASSERT_EQ(controller.start(), 0);
      // The whole list is compared, order included, so a module that is added, dropped or moved in
      // defaultModules() has to be changed here too.
      EXPECT_EQ(controller.moduleNames(),
                (std::vector<std::string>{"AppPathConfigurator", "JsonConfig", "EventNotifier", "ProxyService",
                                          "CmdChannel", "SessionController", "WSAppListener",
                                          "SystemCommandClientController", "TransferTMPIEventBus", "SystemEventBus",
                                          "TransferManager", "TransferRequestHandler", "HttpClient"}));
      EXPECT_TRUE(ServiceContainer::isRegistered<AppPathConfigurator>());
      EXPECT_EQ(ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath().getUtf8String(), folder.path());
      EXPECT_TRUE(ServiceContainer::isRegistered<IJsonConfig>());
      EXPECT_TRUE(ServiceContainer::isRegistered<IEventNotifier>());
      EXPECT_TRUE(ServiceContainer::isRegistered<ProxyService>());
      EXPECT_TRUE(ServiceContainer::isRegistered<IRemoteCmdChannel>());
      EXPECT_TRUE(ServiceContainer::isRegistered<ISessionController>());
      // The registry makes the client's link sessions, subscribed to the registered transfer bus.
      EXPECT_NE(ServiceContainer::resolve<ISessionController>()->createSession(nullptr, "TessarinUser"), nullptr);
      EXPECT_TRUE(ServiceContainer::isRegistered<IAppTransferEventBroker>());
      EXPECT_TRUE(ServiceContainer::isRegistered<ISystemEventBroker>());
      EXPECT_TRUE(ServiceContainer::isRegistered<ITransferManager>());
      EXPECT_TRUE(ServiceContainer::isRegistered<IHttpClientAdapter>());
      EXPECT_TRUE(AsyncTaskPool::instance().isRunning());  // the transfer bus started the shared pool
      // Finalizing has to empty the module list and the container and stop the pool, which is what
      // lets the next round build a fresh set.
      ASSERT_EQ(controller.finalize(), 0);
      EXPECT_TRUE(controller.moduleNames().empty());
      EXPECT_FALSE(ServiceContainer::isRegistered<IJsonConfig>());
      EXPECT_FALSE(AsyncTaskPool::instance().isRunning());
    }
    // Two rounds have passed and the counters still stand at one start and no end, so restarting
    // the modules does not restart the library.
    EXPECT_EQ(library.created, 1);
    EXPECT_EQ(library.destroyed, 0);
  }
  EXPECT_EQ(library.destroyed, 1);
}

// Each phase runs through the whole list before the next begins, and stop and cleanup also go from
// first to last, not in reverse.
TEST(ProcessControllerServer, ModulesAreCreatedAndRunInListOrder) {
  ProbeJournal journal;
  LibraryCounter library;
  AsyncTaskPool::instance().start(1);  // the ready event needs the shared pool; no bus in this set
  {
    ProcessControllerServer controller("TessarinClient", {probe<1>(journal), probe<2>(journal), probe<3>(journal)},
                                       library.hooks());
    ASSERT_EQ(controller.initialize(), 0);
    ASSERT_EQ(controller.start(), 0);
    ASSERT_EQ(controller.finalize(), 0);
  }
  // The test started the pool itself, so it also stops it; the pool is shared by the process and
  // would otherwise still be running for later tests.
  AsyncTaskPool::instance().stop();
  EXPECT_EQ(journal.all(),
            (std::vector<std::string>{"create Probe1", "create Probe2", "create Probe3", "initialize Probe1",
                                      "initialize Probe2", "initialize Probe3", "start Probe1", "start Probe2",
                                      "start Probe3", "stop Probe1", "stop Probe2", "stop Probe3", "cleanup Probe1",
                                      "cleanup Probe2", "cleanup Probe3"}));
}

// The third of four makers throws: the two before it stay created and registered but are never
// initialized, and the fourth is never called.
TEST(ProcessControllerServer, AFailingConstructorKeepsTheEarlierModules) {
  struct Failure {
    const char* name;
    std::function<void()> raise;
    const char* line;
  };
  // The thrown int has no what() text. As the lines are matched at their end, the second case also
  // proves that nothing follows "modules" there.
  const Failure failures[] = {
      {"standard exception", [] { throw std::runtime_error("no memory for the session map"); },
       "[TessarinClient-ERROR] failed to create modules: no memory for the session map"},
      {"other exception", [] { throw 42; }, "[TessarinClient-ERROR] failed to create modules"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    ProbeJournal journal;
    LibraryCounter library;
    LineCapture lines;
    auto raise = failure.raise;
    client::ModuleMaker throwing = [raise](const client::ModuleContext&) -> client::CreatedModule {
      // Both cases throw here, so the return below only satisfies the lambda's declared type.
      raise();
      return {};
    };
    // Held by pointer so that the test can end it early and then look at the container. The
    // journal and the counter are declared before it because the probes and hooks refer to them.
    auto controller = std::make_unique<ProcessControllerServer>(
        "TessarinClient", std::vector<client::ModuleMaker>{probe<1>(journal), probe<2>(journal), throwing, probe<4>(journal)},
        library.hooks());
    EXPECT_NE(controller->initialize(), 0);
    EXPECT_TRUE(lines.hasLineEndingWith(failure.line));
    EXPECT_EQ(controller->moduleNames(), (std::vector<std::string>{"Probe1", "Probe2"}));
    EXPECT_TRUE((ServiceContainer::isRegistered<ProbeKey<1>>()));
    EXPECT_TRUE((ServiceContainer::isRegistered<ProbeKey<2>>()));
    EXPECT_FALSE((ServiceContainer::isRegistered<ProbeKey<4>>()));
    EXPECT_EQ(journal.all(), (std::vector<std::string>{"create Probe1", "create Probe2"}));  // none initialized
    controller.reset();  // the controller's end releases what a failed creation kept
    EXPECT_FALSE((ServiceContainer::isRegistered<ProbeKey<1>>()));
  }
}

// The hook counts before it throws, so the end shows as one call although it fails. The exception
// must be caught inside the controller: one that left its destructor would terminate the test
// program.
TEST(ProcessControllerServer, ALibraryEndThatThrowsIsLoggedOnce) {
  LibraryCounter library;
  library.throwOnDestroy = true;
  // Capturing begins before the controller exists, because the line is written while it is
  // destroyed. That controller has no modules and is never initialized, yet the library's end
  // still runs.
  LineCapture lines;
  { ProcessControllerServer controller("TessarinClient", {}, library.hooks()); }
  EXPECT_EQ(library.destroyed, 1);
  int count = 0;
  // Each matching line adds one, so a second report of the same failure would break the test as
  // well as a missing one.
  for (const auto& line : lines.lines()) count += line.find("error in TransferLibrary::cleanup") != std::string::npos;
  EXPECT_EQ(count, 1);
}

}  // namespace
