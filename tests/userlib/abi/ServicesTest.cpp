// The dialog factory, the application state and the process ends through the built library, with no
// process controller: the services that look up a module report the container's lookup failure and
// return their neutral result; the dialogs run over the script backend.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

using Owned = std::unique_ptr<void, void (*)(void*)>;

TEST_F(AbiTest, StateAndProcessServicesBeforeTheControllerReportTheMissingModule) {
  EXPECT_EQ(ABI(CSharp_UserAppStateMachineWin_getState)(), 0);
  Owned object(ABI(CSharp_new_UserAppStateMachineWin)(), ABI(CSharp_delete_UserAppStateMachineWin));
  EXPECT_EQ(ABI(CSharp_UserAppStateMachineWin_getStateAsString)(object.get(), 4), nullptr);
  ABI(CSharp_ProcessManipulatorCS_terminateTessarinWatchdogProcess)();
  ABI(CSharp_ProcessManipulatorCS_terminateTessarinClientProcess)();
  EXPECT_EQ(reports(), std::vector<Report>(4, Report::application("invalid map<K, T> key")));
  EXPECT_TRUE(recorder().strings.empty());
  Owned manipulator(ABI(CSharp_new_ProcessManipulatorCS)(), ABI(CSharp_delete_ProcessManipulatorCS));
  EXPECT_NE(manipulator.get(), nullptr);
  ABI(CSharp_delete_UserAppStateMachineWin)(nullptr);
  ABI(CSharp_delete_ProcessManipulatorCS)(nullptr);
}

TEST_F(AbiTest, DialogChoiceThroughTheExports) {
  const std::string script =
      (std::filesystem::temp_directory_path() / ("abi-dialog-" + std::to_string(::getpid()) + ".json")).string();
  std::ofstream(script) << R"({"showings": [{"steps": [{"end": "ok"}], "chosen": "C:\\Users\\a"}]})";
  ::setenv("TESSARIN_FILE_DIALOG_SCRIPT", script.c_str(), 1);
  Owned factory(ABI(CSharp_new_DialogFactory)(), ABI(CSharp_delete_DialogFactory));
  ::unsetenv("TESSARIN_FILE_DIALOG_SCRIPT");

  EXPECT_EQ(text(ABI(CSharp_DialogFactory_dialogTypeToString)(factory.get(), 0)), "undefined");
  EXPECT_EQ(text(ABI(CSharp_DialogFactory_dialogTypeToString)(factory.get(), 1)), "multiselect");
  EXPECT_EQ(text(ABI(CSharp_DialogFactory_dialogTypeToString)(factory.get(), 2)), "folder-select");
  EXPECT_EQ(text(ABI(CSharp_DialogFactory_dialogTypeToString)(factory.get(), 3)), "undefined");
  EXPECT_EQ(ABI(CSharp_DialogFactory_initDialog)(factory.get(), 3), 0);
  EXPECT_EQ(ABI(CSharp_DialogFactory_getDialogType)(factory.get()), 0);
  EXPECT_EQ(ABI(CSharp_DialogFactory_isOpen)(factory.get()), 0);
  ABI(CSharp_DialogFactory_bringToFront)(factory.get());
  ABI(CSharp_DialogFactory_close)(factory.get());

  // Without a prepared dialog: an empty result of its own.
  Owned none(ABI(CSharp_DialogFactory_showDialog)(factory.get(), 1), ABI(CSharp_delete_FileSelectResult));
  EXPECT_EQ(ABI(CSharp_FileSelectResult_dialogResult_get)(none.get()), 0);
  EXPECT_TRUE(itemsOf(ABI(CSharp_FileSelectResult_fileList_get)(none.get())).empty());

  // The script's one showing: the folder chosen, a result the caller owns, no dialog afterwards.
  EXPECT_EQ(ABI(CSharp_DialogFactory_initDialog)(factory.get(), 2), 1);
  EXPECT_EQ(ABI(CSharp_DialogFactory_getDialogType)(factory.get()), 2);
  Owned chosen(ABI(CSharp_DialogFactory_showDialog)(factory.get(), 1), ABI(CSharp_delete_FileSelectResult));
  EXPECT_EQ(ABI(CSharp_FileSelectResult_dialogResult_get)(chosen.get()), 1);
  EXPECT_EQ(itemsOf(ABI(CSharp_FileSelectResult_fileList_get)(chosen.get())), std::vector<std::string>{"C:/Users/a"});
  EXPECT_EQ(ABI(CSharp_DialogFactory_getDialogType)(factory.get()), 0);
  EXPECT_TRUE(reports().empty());
  std::remove(script.c_str());
}

}  // namespace
}  // namespace userlib_test
