// The transfer library's start-up and shut-down on the real engine: this program links tessarin_sdk
// with tessarin_engine (no fake), so it also proves that the two link together without duplicate or
// missing symbols.

#include <gtest/gtest.h>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/net_resolver.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/tecl_global.h"
#include "sdk/TransferLibrary.h"

namespace {

TEST(TransferLibraryOnTheEngine, TwoCreatesAndOneCleanupStartAndStopTheEngineOnce) {
  // No name query or broadcast leaves this machine.
  const net_lookup_settings offMachineOff{0, 0};
  net_set_lookup_settings(&offMachineOff);
  ASSERT_EQ(nullptr, sock_service_context());

  Plx::TransferLibrary::create();
  sev_context* const service = sock_service_context();
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(1, tecl_global_started());
  EXPECT_NE(nullptr, msg_catalog_find(msg_catalog_entries[0].code));
  EXPECT_GE(net_host_list_lock(), 0);
  EXPECT_EQ(1, net_is_local_host("127.0.0.1"));
  EXPECT_NE(nullptr, Plx::getHttpHelper());

  // The second create starts nothing again: the same socket service runs on.
  Plx::TransferLibrary::create();
  EXPECT_EQ(service, sock_service_context());
  Plx::TransferLibrary::attachThread();

  Plx::TransferLibrary::cleanup();
  EXPECT_EQ(nullptr, sock_service_context());
  EXPECT_EQ(0, tecl_global_started());
  EXPECT_EQ(nullptr, msg_catalog_find(msg_catalog_entries[0].code));
  EXPECT_LT(net_host_list_lock(), 0);
  EXPECT_EQ(nullptr, Plx::getHttpHelper());
  EXPECT_THROW(Plx::TransferLibrary::attachThread(), Plx::TransferLibraryNotInitializedError);
}

}  // namespace
