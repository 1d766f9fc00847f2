// The controller and logging families through the built library, where the stand-in host's run
// (tests/userhost) does not reach: upcasts of the controller's handles, a controller never
// initialized, the level names of a log delegate.

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

TEST_F(AbiTest, TheControllersHandlesAreTheirBasesHandles) {
  EXPECT_EQ(ABI(CSharp_ProcessControllerClientWin_SWIGUpcast)(nullptr), nullptr);
  EXPECT_EQ(ABI(CSharp_ProcessControllerClient_SWIGUpcast)(nullptr), nullptr);
  void* win = ABI(CSharp_new_ProcessControllerClientWin)(u"AbiControllerWin");
  ASSERT_NE(win, nullptr);
  void* client = ABI(CSharp_ProcessControllerClientWin_SWIGUpcast)(win);
  EXPECT_EQ(client, win);
  EXPECT_EQ(ABI(CSharp_ProcessControllerClient_SWIGUpcast)(client), win);
  ABI(CSharp_delete_ProcessControllerBase)(win);  // through the virtual destructor

  // A controller never initialized: every phase is skipped with 0 and the state stays 0.
  void* plain = ABI(CSharp_new_ProcessControllerClient)("AbiController");
  void* base = ABI(CSharp_ProcessControllerClient_SWIGUpcast)(plain);
  ABI(CSharp_ProcessControllerClient_setByPassInjection)(plain, 1);
  for (auto* phase : {ABI(CSharp_ProcessControllerBase_start), ABI(CSharp_ProcessControllerBase_stop),
                      ABI(CSharp_ProcessControllerBase_cleanup), ABI(CSharp_ProcessControllerBase_finalize)})
    EXPECT_EQ(phase(base), 0);
  EXPECT_EQ(ABI(CSharp_ProcessControllerBase_getState)(base), 0);
  EXPECT_EQ(textOf(ABI(CSharp_ProcessControllerBase_stateToString)(6)), "STARTED");
  ABI(CSharp_delete_ProcessControllerClient)(plain);
  EXPECT_TRUE(reports().empty());
}

TEST_F(AbiTest, ALogDelegateTakesOnlyLevelNames) {
  void* delegate = ABI(CSharp_new_LogDelegate)("AbiLog");
  ASSERT_NE(delegate, nullptr);
  const auto level = [&] { return textOf(ABI(CSharp_LogDelegate_getLogLevelName)(delegate)); };
  EXPECT_EQ(level(), "trace");
  const std::pair<const char*, const char*> changes[] = {
      {"verbose", "trace"}, {"", "trace"}, {"DEBUG", "trace"}, {"debug", "debug"}, {"warning", "warning"}};
  for (const auto& [name, after] : changes) {
    ABI(CSharp_LogDelegate_updateLogLevel)(delegate, name);
    EXPECT_EQ(level(), after) << name;
  }
  ABI(CSharp_delete_LogDelegate)(delegate);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace userlib_test
