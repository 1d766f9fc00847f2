#pragma once
// The fixture base of the tests that run transfers through the transfer library on the real engine:
// the library is started once per suite, with the test thread attached, and no name query of the
// engine leaves this machine.

#include <gtest/gtest.h>

#include "engine/platform/net_resolver.h"
#include "sdk/TransferLibrary.h"

class EngineLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const net_lookup_settings offMachineOff{0, 0};
    net_set_lookup_settings(&offMachineOff);
    Plx::TransferLibrary::create();
    Plx::TransferLibrary::attachThread();
  }
  static void TearDownTestSuite() { Plx::TransferLibrary::cleanup(); }
};
