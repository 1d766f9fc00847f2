// The classes the user interface implements, through the built library: objects made by their
// exported constructors, callbacks connected with director_connect as the user interface does, and
// the operations called through the exports (the library's own callers are the modules' tests).
// Callbacks get no object, so the ones here write what they saw into `seen`.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

using Owned = std::unique_ptr<void, void (*)(void*)>;

// What the callbacks saw, in order, and what the text and boolean callbacks answer.
struct Seen {
  std::vector<std::string> calls;
  const char* direction = nullptr;
  std::int32_t permission = 0;
  void* handle = nullptr;   // the last handle a callback got
  void* handler = nullptr;  // the object whose callbacks run
};
Seen seen;

std::string contextOf(void* sessionMessage) {
  return text(ABI(CSharp_message_context_get)(ABI(CSharp_SessionMessage_SWIGUpcast)(sessionMessage)));
}

Owned requestWithDirection(const char* direction) {
  Owned s(ABI(CSharp_new_SessionMessage__SWIG_0)(), ABI(CSharp_delete_SessionMessage));
  void* m = ABI(CSharp_SessionMessage_SWIGUpcast)(s.get());
  ABI(CSharp_message_context_set)(m, "autodeliveryfolderselect");
  ABI(CSharp_message_content_set)(m, (std::string("{\"direction\":\"") + direction + "\"}").c_str());
  return s;
}

Owned chosenFolder(const std::string& folder) {
  Owned r(ABI(CSharp_new_FileSelectResult)(), ABI(CSharp_delete_FileSelectResult));
  ABI(CSharp_FileSelectResult_fileList_set)(r.get(), makeVec({folder}).get());
  ABI(CSharp_FileSelectResult_dialogResult_set)(r.get(), 1);
  return r;
}

const std::string& writableFolder() {
  static const std::string folder = std::filesystem::temp_directory_path().string();
  return folder;
}

// A plain file: no probe folder can be made inside it, so it is never a writable folder.
const std::string& plainFile() {
  static const std::string file = [] {
    const std::string path = writableFolder() + "/abi-callbacks-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path) << "x";
    return path;
  }();
  return file;
}

class CallbackClassesTest : public AbiTest {
 protected:
  void SetUp() override {
    AbiTest::SetUp();
    seen = Seen();
  }
  static void TearDownTestSuite() { std::remove(plainFile().c_str()); }

  static Owned autoDeliveryHandler() {
    return Owned(ABI(CSharp_new_AutoDeliveryUIHandler)(), ABI(CSharp_delete_AutoDeliveryUIHandler));
  }
  static Owned transferHandler() {
    return Owned(ABI(CSharp_new_ICSharpTransferEventHandler)(), ABI(CSharp_delete_ICSharpTransferEventHandler));
  }
};

TEST_F(CallbackClassesTest, ASessionHandlerReadsItsOwnCopyOfTheEventDuringTheCallback) {
  Owned handler(ABI(CSharp_new_ISessionEventHandler)(), ABI(CSharp_delete_ISessionEventHandler));
  ABI(CSharp_ISessionEventHandler_director_connect)(handler.get(), [](void* event) {
    seen.handle = event;
    seen.calls.push_back(std::to_string(ABI(CSharp_SessionEvent_getState)(event)) + " " +
                         read(ABI(CSharp_SessionEvent_getSessionId), event));
  });
  Owned event(ABI(CSharp_new_SessionEvent__SWIG_1)(0, "sess-1"), ABI(CSharp_delete_SessionEvent));
  ABI(CSharp_ISessionEventHandler_handleSessionEvent)(handler.get(), event.get());

  EXPECT_EQ(seen.calls, std::vector<std::string>{"0 sess-1"});
  EXPECT_NE(seen.handle, event.get()) << "an event passed by value reaches the callback as a copy";
  EXPECT_TRUE(reports().empty());

  Owned status(ABI(CSharp_new_ISystemStatusEventHandler)(), ABI(CSharp_delete_ISystemStatusEventHandler));
  ABI(CSharp_ISystemStatusEventHandler_director_connect)(status.get(), [](void* event) {
    seen.calls.push_back(read(ABI(CSharp_SystemStatusEvent_getStatus), event));
  });
  Owned paused(ABI(CSharp_new_SystemStatusEvent__SWIG_1)("paused"), ABI(CSharp_delete_SystemStatusEvent));
  ABI(CSharp_ISystemStatusEventHandler_handleSystemStatusEvent)(status.get(), paused.get());
  EXPECT_EQ(seen.calls.back(), "paused");
}

TEST_F(CallbackClassesTest, APureOperationWithoutItsCallbackFailsWithItsName) {
  Owned session(ABI(CSharp_new_ISessionEventHandler)(), ABI(CSharp_delete_ISessionEventHandler));
  Owned status(ABI(CSharp_new_ISystemStatusEventHandler)(), ABI(CSharp_delete_ISystemStatusEventHandler));
  Owned transfer = transferHandler();
  Owned folder = autoDeliveryHandler();
  Owned sessionEvent(ABI(CSharp_new_SessionEvent__SWIG_0)(1), ABI(CSharp_delete_SessionEvent));
  Owned statusEvent(ABI(CSharp_new_SystemStatusEvent__SWIG_1)("resumed"), ABI(CSharp_delete_SystemStatusEvent));
  Owned id(ABI(CSharp_new_TransferId__SWIG_0)("t"), ABI(CSharp_delete_TransferId));
  Owned transferEvent(ABI(CSharp_new_AppTransferEvent__SWIG_0)(id.get(), 1), ABI(CSharp_delete_AppTransferEvent));
  Owned progressEvent(ABI(CSharp_new_AppTransferProgressEvent__SWIG_0)(id.get()), ABI(CSharp_delete_AppTransferProgressEvent));

  ABI(CSharp_ISessionEventHandler_handleSessionEvent)(session.get(), sessionEvent.get());
  ABI(CSharp_ISystemStatusEventHandler_handleSystemStatusEvent)(status.get(), statusEvent.get());
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferEventForCSharp)(transfer.get(), transferEvent.get());
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferProgressEventForCSharp)(transfer.get(), progressEvent.get());
  ABI(CSharp_AutoDeliveryUIHandler_processAutoDeliveryFolderSelectEvent)(folder.get(), requestWithDirection("UPLOAD").get());

  const std::string prefix = "Attempt to invoke pure virtual method ";
  EXPECT_EQ(reports(), (std::vector<Report>{
                           Report::application(prefix + "ISessionEventHandler::handleSessionEvent"),
                           Report::application(prefix + "ISystemStatusEventHandler::handleSystemStatusEvent"),
                           Report::application(prefix + "ICSharpTransferEventHandler::handleTransferEventForCSharp"),
                           Report::application(prefix + "ICSharpTransferEventHandler::handleTransferProgressEventForCSharp"),
                           Report::application(prefix + "AutoDeliveryUIHandler::processAutoDeliveryFolderSelectEvent"),
                       }));
}

TEST_F(CallbackClassesTest, ConnectReplacesEveryCallbackAndANullOneLeavesTheBaseBehaviour) {
  Owned transfer = transferHandler();
  Owned id(ABI(CSharp_new_TransferId__SWIG_0)("t"), ABI(CSharp_delete_TransferId));
  Owned event(ABI(CSharp_new_AppTransferEvent__SWIG_0)(id.get(), 2), ABI(CSharp_delete_AppTransferEvent));
  Owned progress(ABI(CSharp_new_AppTransferProgressEvent__SWIG_0)(id.get()), ABI(CSharp_delete_AppTransferProgressEvent));
  ABI(CSharp_ICSharpTransferEventHandler_director_connect)(
      transfer.get(), [](void* e) { seen.handle = e, seen.calls.push_back("event"); },
      [](void*) { seen.calls.push_back("progress"); });
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferEventForCSharp)(transfer.get(), event.get());
  EXPECT_EQ(seen.handle, event.get()) << "a class argument by reference reaches the callback as itself";

  ABI(CSharp_ICSharpTransferEventHandler_director_connect)(transfer.get(), nullptr,
                                                           [](void*) { seen.calls.push_back("progress 2"); });
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferEventForCSharp)(transfer.get(), event.get());
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferProgressEventForCSharp)(transfer.get(), progress.get());
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"event", "progress 2"}));
  EXPECT_EQ(reports(), std::vector<Report>{Report::application(
                           "Attempt to invoke pure virtual method ICSharpTransferEventHandler::handleTransferEventForCSharp")});

  // The folder handler with only parseDirection connected: permissions are the base's file tests.
  Owned folder = autoDeliveryHandler();
  ABI(CSharp_AutoDeliveryUIHandler_director_connect)(folder.get(), nullptr, nullptr, nullptr, nullptr,
                                                     [](void*) { return "DOWNLOAD"; }, nullptr, nullptr);
  recorder().clear();
  Owned request = requestWithDirection("UPLOAD");
  EXPECT_EQ(text(ABI(CSharp_AutoDeliveryUIHandler_parseDirection)(folder.get(), request.get())), "DOWNLOAD");
  EXPECT_EQ(text(ABI(CSharp_AutoDeliveryUIHandler_parseDirectionSwigExplicitAutoDeliveryUIHandler)(folder.get(), request.get())),
            "UPLOAD");
  EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_folderResultHasPermissions)(folder.get(), request.get(), chosenFolder(writableFolder()).get()), 1);
  EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_folderResultHasPermissions)(
                folder.get(), request.get(), chosenFolder(plainFile()).get()),
            0);
  EXPECT_TRUE(reports().empty());
}

TEST_F(CallbackClassesTest, TextAndBooleanCallbacks) {
  Owned folder = autoDeliveryHandler();
  ABI(CSharp_AutoDeliveryUIHandler_director_connect)(
      folder.get(), nullptr, nullptr, nullptr, nullptr, [](void*) { return seen.direction; },
      [](void* path) {
        seen.calls.push_back("read");
        seen.handle = path;
        return seen.permission;
      },
      [](void* path) {
        // The user interface's override calling the inherited behaviour with the path it was given.
        seen.calls.push_back("write");
        return ABI(CSharp_AutoDeliveryUIHandler_hasWritePermissionsSwigExplicitAutoDeliveryUIHandler)(seen.handler, path);
      });
  seen.handler = folder.get();
  Owned request = requestWithDirection("UPLOAD");

  seen.direction = nullptr;
  EXPECT_EQ(text(ABI(CSharp_AutoDeliveryUIHandler_parseDirection)(folder.get(), request.get())), "");
  EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull("null string")});
  recorder().clear();

  seen.direction = "UPLOAD";
  for (const std::int32_t answer : {2, -1, 0}) {
    seen.permission = answer;
    EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_folderResultHasPermissions)(folder.get(), request.get(), chosenFolder("/").get()),
              answer != 0 ? 1 : 0)
        << answer;
  }
  seen.direction = "DOWNLOAD";
  EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_folderResultHasPermissions)(folder.get(), request.get(), chosenFolder(writableFolder()).get()), 1);
  EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_folderResultHasPermissions)(
                folder.get(), request.get(), chosenFolder(plainFile()).get()),
            0);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"read", "read", "read", "write", "write"}));
  EXPECT_TRUE(reports().empty());
}

TEST_F(CallbackClassesTest, BaseStepsCallTheConnectedOperationsThroughTheirSlots) {
  Owned folder = autoDeliveryHandler();
  ABI(CSharp_AutoDeliveryUIHandler_director_connect)(
      folder.get(), [](void* request) { seen.calls.push_back("process " + contextOf(request)); }, nullptr,
      [](void* reply) {
        seen.calls.push_back("send " + contextOf(reply) + " " +
                             read(ABI(CSharp_message_content_get), ABI(CSharp_SessionMessage_SWIGUpcast)(reply)));
      },
      nullptr, nullptr, nullptr, nullptr);
  Owned request = requestWithDirection("UPLOAD");
  ABI(CSharp_message_context_set)(ABI(CSharp_SessionMessage_SWIGUpcast)(request.get()), "other");

  ABI(CSharp_AutoDeliveryUIHandler_sendAckResponse)(folder.get(), request.get());
  Owned command(ABI(CSharp_new_UserCommandMessage__SWIG_1)(33), ABI(CSharp_delete_UserCommandMessage));
  ABI(CSharp_UserCommandMessage_setPayload)(command.get(), R"({"context":"autodeliveryfolderselect"})");
  ABI(CSharp_AutoDeliveryUIHandler_delegateFolderSelectUserEvent)(folder.get(), command.get());
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"send autodeliveryfolderselect {\"error\":null,\"status\":\"success\"}\n",
                                                  "process autodeliveryfolderselect"}));
  EXPECT_TRUE(reports().empty());

  // The library's own sendResponse publishes to the page: no messaging provider runs here.
  ABI(CSharp_AutoDeliveryUIHandler_sendResponseSwigExplicitAutoDeliveryUIHandler)(folder.get(), request.get());
  EXPECT_EQ(reports(), std::vector<Report>{Report::application("invalid map<K, T> key")});
  EXPECT_EQ(seen.calls.size(), 2u);
}

// The page-dialog handler: the library's own handleApiGuiEvent does nothing, its own sendResponse goes
// to the API transfer adapter (none runs here: the adapter's lookup fails); a connected sendResponse
// is all that runs, and the SwigExplicit form always reaches the adapter.
TEST_F(CallbackClassesTest, ApiEventHandlerResponsesGoToTheCallbackOrToTheAdapter) {
  Owned handler(ABI(CSharp_new_ApiEventHandler)(), ABI(CSharp_delete_ApiEventHandler));
  Owned response = requestWithDirection("UPLOAD");
  const Report noAdapter = Report::application("invalid map<K, T> key");

  ABI(CSharp_ApiEventHandler_handleApiGuiEvent)(handler.get(), response.get());
  ABI(CSharp_ApiEventHandler_handleApiGuiEventSwigExplicitApiEventHandler)(handler.get(), response.get());
  EXPECT_TRUE(reports().empty());
  ABI(CSharp_ApiEventHandler_sendResponse)(handler.get(), response.get());
  EXPECT_EQ(reports(), std::vector<Report>{noAdapter});
  recorder().clear();

  ABI(CSharp_ApiEventHandler_director_connect)(
      handler.get(), [](void* request) { seen.calls.push_back("gui " + contextOf(request)); },
      [](void* reply) { seen.calls.push_back("response " + contextOf(reply)); });
  ABI(CSharp_ApiEventHandler_handleApiGuiEvent)(handler.get(), response.get());
  ABI(CSharp_ApiEventHandler_sendResponse)(handler.get(), response.get());
  EXPECT_TRUE(reports().empty());
  ABI(CSharp_ApiEventHandler_sendResponseSwigExplicitApiEventHandler)(handler.get(), response.get());
  ABI(CSharp_ApiEventHandler_handleApiGuiEventSwigExplicitApiEventHandler)(handler.get(), response.get());
  EXPECT_EQ(reports(), std::vector<Report>{noAdapter});
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"gui autodeliveryfolderselect", "response autodeliveryfolderselect"}));
  ABI(CSharp_delete_ApiEventHandler)(nullptr);
}

// An object that the class's constructor did not make: the operations that only the callback layer
// reaches refuse it, and director_connect stores nothing.
TEST_F(CallbackClassesTest, AForeignHandleIsNotACallbackObject) {
  Owned foreign = transferHandler();
  Owned request = requestWithDirection("UPLOAD");
  Owned command(ABI(CSharp_new_UserCommandMessage__SWIG_0)(), ABI(CSharp_delete_UserCommandMessage));

  EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_parseDirection)(foreign.get(), request.get()), nullptr);
  EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_parseDirectionSwigExplicitAutoDeliveryUIHandler)(foreign.get(), request.get()), nullptr);
  ABI(CSharp_AutoDeliveryUIHandler_sendAckResponse)(foreign.get(), request.get());
  ABI(CSharp_AutoDeliveryUIHandler_delegateFolderSelectUserEventSwigExplicitAutoDeliveryUIHandler)(foreign.get(), command.get());
  EXPECT_EQ(reports(), std::vector<Report>(4, Report::application("not a callback object")));
  EXPECT_TRUE(recorder().strings.empty());
  recorder().clear();

  ABI(CSharp_AutoDeliveryUIHandler_director_connect)(foreign.get(), [](void*) { seen.calls.push_back("stored"); }, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  ABI(CSharp_ICSharpTransferEventHandler_director_connect)(nullptr, nullptr, nullptr);
  Owned id(ABI(CSharp_new_TransferId__SWIG_0)("t"), ABI(CSharp_delete_TransferId));
  Owned event(ABI(CSharp_new_AppTransferEvent__SWIG_0)(id.get(), 1), ABI(CSharp_delete_AppTransferEvent));
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferEventForCSharp)(foreign.get(), event.get());
  EXPECT_TRUE(seen.calls.empty());
  EXPECT_EQ(reports().size(), 1u) << "the transfer handler still has no callback";
}

TEST_F(CallbackClassesTest, UpcastsReturnTheirArgumentAndDeletesIgnoreNull) {
  Owned session(ABI(CSharp_new_ISessionEventHandler)(), ABI(CSharp_delete_ISessionEventHandler));
  Owned status(ABI(CSharp_new_ISystemStatusEventHandler)(), ABI(CSharp_delete_ISystemStatusEventHandler));
  Owned transfer = transferHandler();
  EXPECT_EQ(ABI(CSharp_ISessionEventHandler_SWIGUpcast)(session.get()), session.get());
  EXPECT_EQ(ABI(CSharp_ISystemStatusEventHandler_SWIGUpcast)(status.get()), status.get());
  EXPECT_EQ(ABI(CSharp_ICSharpTransferEventHandler_SWIGUpcast)(transfer.get()), transfer.get());
  for (void* (*upcast)(void*) : {ABI(CSharp_ISessionEventHandler_SWIGUpcast), ABI(CSharp_ISystemStatusEventHandler_SWIGUpcast),
                                 ABI(CSharp_ICSharpTransferEventHandler_SWIGUpcast)}) {
    EXPECT_EQ(upcast(nullptr), nullptr);
  }
  for (void (*remove)(void*) : {ABI(CSharp_delete_ISessionEventHandler), ABI(CSharp_delete_ISystemStatusEventHandler),
                                ABI(CSharp_delete_ICSharpTransferEventHandler), ABI(CSharp_delete_AutoDeliveryUIHandler)}) {
    remove(nullptr);
  }
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace userlib_test
