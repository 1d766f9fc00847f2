// The classes the user interface implements, through the built library: each constructor makes the
// callback-capable variant; a connected callback replaces the operation, an unconnected one leaves the
// class's own behaviour (or, for a pure operation, an Application report); the SwigExplicit exports
// always run the class's own; the exports that reach an operation through the callback layer refuse
// any other handle. The callbacks are plain functions: what they saw is kept in `seen`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

using Owned = std::unique_ptr<void, void (*)(void*)>;

struct Seen {
  std::vector<std::string> calls;
  void* handle = nullptr;  // the last handle a callback got
  std::int32_t number = -1;
  std::string text;
  std::int32_t answer = 0;           // what the bool callbacks return
  const char* direction = nullptr;   // what the parseDirection callback returns
};
Seen seen;

// The SessionEvent's state and id, read through the exports inside the callback.
void onSessionEvent(void* event) {
  seen.calls.push_back("handleSessionEvent");
  seen.handle = event;
  seen.number = ABI(CSharp_SessionEvent_getState)(event);
  seen.text = textOf(ABI(CSharp_SessionEvent_getSessionId)(event));
}
void onTransferEvent(void* event) {
  seen.calls.push_back("handleTransferEventForCSharp");
  seen.handle = event;
}
void onGuiEvent(void* message) {
  seen.calls.push_back("handleApiGuiEvent");
  seen.handle = message;
}
void onSendResponse(void* message) {
  seen.calls.push_back("sendResponse");
  seen.handle = message;
}
void onSubscribe(std::int32_t type) {
  seen.calls.push_back("subscribe");
  seen.number = type;
}
void onRequest(void* command) {
  seen.calls.push_back("handleUserCommandRequest");
  seen.handle = command;
}
const char* onParseDirection(void*) {
  seen.calls.push_back("parseDirection");
  return seen.direction;
}
std::int32_t onReadPermission(void*) {
  seen.calls.push_back("hasReadPermissions");
  return seen.answer;
}

class CallbackClassesTest : public AbiTest {
 protected:
  void SetUp() override {
    AbiTest::SetUp();
    seen = Seen();
  }
  static Owned sessionMessage(const char* content = "") {
    Owned message(ABI(CSharp_new_SessionMessage__SWIG_0)(), ABI(CSharp_delete_SessionMessage));
    ABI(CSharp_message_content_set)(ABI(CSharp_SessionMessage_SWIGUpcast)(message.get()), content);
    return message;
  }
  static Owned command(std::int32_t type) {
    return Owned(ABI(CSharp_new_UserCommandMessage__SWIG_1)(type), ABI(CSharp_delete_UserCommandMessage));
  }
  static Report pure(const std::string& method) {
    return Report::application("Attempt to invoke pure virtual method " + method);
  }
};

const Report kNoAdapter = Report::application("invalid map<K, T> key");
const Report kNotACallbackObject = Report::application("not a callback object");

}  // namespace

TEST_F(CallbackClassesTest, ASessionHandlerReadsTheEventInsideItsCallback) {
  Owned handler(ABI(CSharp_new_ISessionEventHandler)(), ABI(CSharp_delete_ISessionEventHandler));
  Owned event(ABI(CSharp_new_SessionEvent__SWIG_1)(0, "session-42"), ABI(CSharp_delete_SessionEvent));
  ABI(CSharp_ISessionEventHandler_handleSessionEvent)(handler.get(), event.get());
  EXPECT_EQ(reports(), std::vector<Report>{pure("ISessionEventHandler::handleSessionEvent")});

  recorder().clear();
  ABI(CSharp_ISessionEventHandler_director_connect)(handler.get(), onSessionEvent);
  ABI(CSharp_ISessionEventHandler_handleSessionEvent)(handler.get(), event.get());
  EXPECT_EQ(seen.calls, std::vector<std::string>{"handleSessionEvent"});
  EXPECT_EQ(seen.number, 0);
  EXPECT_EQ(seen.text, "session-42");
  EXPECT_NE(seen.handle, event.get()) << "a by-value event reaches the callback as the library's own copy";
  EXPECT_TRUE(reports().empty());

  // Its registration ids, through the upcast: 0 until set.
  void* ids = ABI(CSharp_ISessionEventHandler_SWIGUpcast)(handler.get());
  EXPECT_EQ(ids, handler.get());
  const auto idOf = [&] {
    auto* copy = static_cast<std::uint64_t*>(ABI(CSharp_IEventHandler_getEventHandlerId)(ids));
    const std::uint64_t value = *copy;
    delete copy;  // handed over: no export frees it
    return value;
  };
  EXPECT_EQ(idOf(), 0u);
  std::uint64_t seven = 7;
  ABI(CSharp_IEventHandler_setEventHandlerId)(ids, &seven);
  EXPECT_EQ(idOf(), 7u);
}

TEST_F(CallbackClassesTest, PureOperationsWithoutTheirCallback) {
  Owned handler(ABI(CSharp_new_ICSharpTransferEventHandler)(), ABI(CSharp_delete_ICSharpTransferEventHandler));
  Owned id(ABI(CSharp_new_TransferId__SWIG_0)("t-1"), ABI(CSharp_delete_TransferId));
  Owned event(ABI(CSharp_new_AppTransferEvent__SWIG_0)(id.get(), 1), ABI(CSharp_delete_AppTransferEvent));
  Owned progress(ABI(CSharp_new_AppTransferProgressEvent__SWIG_0)(id.get()), ABI(CSharp_delete_AppTransferProgressEvent));
  // Only the first of the two connected: the second stays pure.
  ABI(CSharp_ICSharpTransferEventHandler_director_connect)(handler.get(), onTransferEvent, nullptr);
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferEventForCSharp)(handler.get(), event.get());
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferProgressEventForCSharp)(handler.get(), progress.get());
  EXPECT_EQ(seen.calls, std::vector<std::string>{"handleTransferEventForCSharp"});
  EXPECT_EQ(seen.handle, event.get()) << "a const reference reaches the callback as the caller's object";
  EXPECT_EQ(reports(), std::vector<Report>{pure("ICSharpTransferEventHandler::handleTransferProgressEventForCSharp")});

  Owned bare(ABI(CSharp_new_ICSharpTransferEventHandler)(), ABI(CSharp_delete_ICSharpTransferEventHandler));
  recorder().clear();
  ABI(CSharp_ICSharpTransferEventHandler_handleTransferEventForCSharp)(bare.get(), event.get());
  EXPECT_EQ(reports(), std::vector<Report>{pure("ICSharpTransferEventHandler::handleTransferEventForCSharp")});

  Owned status(ABI(CSharp_new_ISystemStatusEventHandler)(), ABI(CSharp_delete_ISystemStatusEventHandler));
  Owned paused(ABI(CSharp_new_SystemStatusEvent__SWIG_1)("paused"), ABI(CSharp_delete_SystemStatusEvent));
  recorder().clear();
  ABI(CSharp_ISystemStatusEventHandler_handleSystemStatusEvent)(status.get(), paused.get());
  EXPECT_EQ(reports(), std::vector<Report>{pure("ISystemStatusEventHandler::handleSystemStatusEvent")});
}

TEST_F(CallbackClassesTest, TheApiHandlersAnswerGoesToTheAdapterUnlessItsCallbackTakesIt) {
  Owned handler(ABI(CSharp_new_ApiEventHandler)(), ABI(CSharp_delete_ApiEventHandler));
  Owned message = sessionMessage();
  // No callbacks: the page's request is dropped, the answer goes to the adapter (none in this process).
  ABI(CSharp_ApiEventHandler_handleApiGuiEvent)(handler.get(), message.get());
  ABI(CSharp_ApiEventHandler_sendResponse)(handler.get(), message.get());
  EXPECT_EQ(reports(), std::vector<Report>{kNoAdapter});

  // A null sendResponse callback leaves that operation on the class's own behaviour.
  recorder().clear();
  ABI(CSharp_ApiEventHandler_director_connect)(handler.get(), onGuiEvent, nullptr);
  ABI(CSharp_ApiEventHandler_handleApiGuiEvent)(handler.get(), message.get());
  ABI(CSharp_ApiEventHandler_sendResponse)(handler.get(), message.get());
  EXPECT_EQ(seen.calls, std::vector<std::string>{"handleApiGuiEvent"});
  EXPECT_EQ(reports(), std::vector<Report>{kNoAdapter});

  recorder().clear();
  seen.calls.clear();
  ABI(CSharp_ApiEventHandler_director_connect)(handler.get(), onGuiEvent, onSendResponse);
  ABI(CSharp_ApiEventHandler_sendResponse)(handler.get(), message.get());
  EXPECT_EQ(seen.calls, std::vector<std::string>{"sendResponse"});
  EXPECT_TRUE(reports().empty()) << "with its callback the answer reaches only the callback";
  // The class's own operations, whatever is connected.
  ABI(CSharp_ApiEventHandler_handleApiGuiEventSwigExplicitApiEventHandler)(handler.get(), message.get());
  ABI(CSharp_ApiEventHandler_sendResponseSwigExplicitApiEventHandler)(handler.get(), message.get());
  EXPECT_EQ(seen.calls, std::vector<std::string>{"sendResponse"});
  EXPECT_EQ(reports(), std::vector<Report>{kNoAdapter});
}

TEST_F(CallbackClassesTest, TheNotifiersReceiversOnlyThroughItsCallbackLayer) {
  Owned notifier(ABI(CSharp_new_EventNotifierWin)(), ABI(CSharp_delete_EventNotifierWin));
  Owned request = command(22);
  ABI(CSharp_EventNotifierWin_handleUserCommandRequest)(notifier.get(), request.get());  // nothing without its callback
  ABI(CSharp_EventNotifierWin_subscribe)(notifier.get(), 22);  // the class's own: no notifier here
  EXPECT_EQ(reports(), std::vector<Report>{kNoAdapter});

  recorder().clear();
  ABI(CSharp_EventNotifierWin_director_connect)(notifier.get(), onSubscribe, nullptr, nullptr, nullptr, onRequest, nullptr);
  ABI(CSharp_EventNotifierWin_subscribe)(notifier.get(), 22);
  ABI(CSharp_EventNotifierWin_handleUserCommandRequest)(notifier.get(), request.get());
  ABI(CSharp_EventNotifierWin_handleUserCommandRequestSwigExplicitEventNotifierWin)(notifier.get(), request.get());
  ABI(CSharp_EventNotifierWin_handleUserCommandResponse)(notifier.get(), request.get());
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"subscribe", "handleUserCommandRequest"}));
  EXPECT_EQ(seen.number, 22);
  EXPECT_EQ(seen.handle, request.get());
  EXPECT_TRUE(reports().empty());
  ABI(CSharp_EventNotifierWin_subscribeSwigExplicitEventNotifierWin)(notifier.get(), 22);
  EXPECT_EQ(reports(), std::vector<Report>{kNoAdapter});

  // Another class's handle: refused where the callback layer is needed, untouched by a connect.
  Owned other(ABI(CSharp_new_ApiEventHandler)(), ABI(CSharp_delete_ApiEventHandler));
  recorder().clear();
  seen.calls.clear();
  ABI(CSharp_EventNotifierWin_handleUserCommandRequest)(other.get(), request.get());
  ABI(CSharp_EventNotifierWin_handleUserCommandResponseSwigExplicitEventNotifierWin)(other.get(), request.get());
  EXPECT_EQ(reports(), (std::vector<Report>{kNotACallbackObject, kNotACallbackObject}));
  ABI(CSharp_EventNotifierWin_director_connect)(other.get(), onSubscribe, nullptr, nullptr, nullptr, onRequest, nullptr);
  ABI(CSharp_ApiEventHandler_director_connect)(notifier.get(), onGuiEvent, onSendResponse);
  Owned message = sessionMessage();
  ABI(CSharp_ApiEventHandler_handleApiGuiEvent)(other.get(), message.get());
  EXPECT_TRUE(seen.calls.empty());
}

TEST_F(CallbackClassesTest, TheFolderHandlersTextAndBoolCallbacks) {
  Owned handler(ABI(CSharp_new_AutoDeliveryUIHandler)(), ABI(CSharp_delete_AutoDeliveryUIHandler));
  Owned request = sessionMessage("{\"direction\":\"UPLOAD\"}");
  const auto direction = [&](auto* parse) { return textOf(parse(handler.get(), request.get())); };
  EXPECT_EQ(direction(ABI(CSharp_AutoDeliveryUIHandler_parseDirection)), "UPLOAD");

  ABI(CSharp_AutoDeliveryUIHandler_director_connect)(handler.get(), nullptr, nullptr, nullptr, nullptr,
                                                      onParseDirection, onReadPermission, nullptr);
  EXPECT_EQ(direction(ABI(CSharp_AutoDeliveryUIHandler_parseDirection)), "");
  EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull("null string")});
  recorder().clear();
  seen.direction = "DOWNLOAD";
  EXPECT_EQ(direction(ABI(CSharp_AutoDeliveryUIHandler_parseDirection)), "DOWNLOAD");
  EXPECT_EQ(direction(ABI(CSharp_AutoDeliveryUIHandler_parseDirectionSwigExplicitAutoDeliveryUIHandler)), "UPLOAD");

  // The permission check of a chosen folder asks the connected callback; 2 counts as true. Its
  // direction comes from the connected parseDirection too.
  Owned result(ABI(CSharp_new_FileSelectResult)(), ABI(CSharp_delete_FileSelectResult));
  Vec folder = makeVec({"/nowhere/at/all"});
  ABI(CSharp_FileSelectResult_fileList_set)(result.get(), folder.get());
  ABI(CSharp_FileSelectResult_dialogResult_set)(result.get(), 1);
  seen.direction = "UPLOAD";
  seen.calls.clear();
  for (const std::int32_t answer : {2, 0, -1}) {
    seen.answer = answer;
    EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_folderResultHasPermissions)(handler.get(), request.get(), result.get()),
              answer != 0 ? 1 : 0) << answer;
  }
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"parseDirection", "hasReadPermissions", "parseDirection",
                                                  "hasReadPermissions", "parseDirection", "hasReadPermissions"}));
  EXPECT_TRUE(reports().empty());

  // The pure operation without its callback, and another class's handle.
  ABI(CSharp_AutoDeliveryUIHandler_processAutoDeliveryFolderSelectEvent)(handler.get(), request.get());
  Owned other(ABI(CSharp_new_ApiEventHandler)(), ABI(CSharp_delete_ApiEventHandler));
  EXPECT_EQ(ABI(CSharp_AutoDeliveryUIHandler_parseDirection)(other.get(), request.get()), nullptr);
  EXPECT_EQ(reports(), (std::vector<Report>{pure("AutoDeliveryUIHandler::processAutoDeliveryFolderSelectEvent"),
                                            kNotACallbackObject}));
}

}  // namespace userlib_test

namespace userlib_test {

// The folder handler's own steps call the other operations through their slots: its sendAckResponse
// sends the acknowledgement with the connected sendResponse, its delegateFolderSelectUserEvent hands
// the request read from the command to the connected processAutoDeliveryFolderSelectEvent. Connecting
// again replaces every callback: one left null goes back to the class's own (or to the pure failure).
TEST_F(CallbackClassesTest, TheFolderHandlersOwnStepsGoThroughTheConnectedSlots) {
  Owned handler(ABI(CSharp_new_AutoDeliveryUIHandler)(), ABI(CSharp_delete_AutoDeliveryUIHandler));
  const auto context = [](void* message) {
    return textOf(ABI(CSharp_message_context_get)(ABI(CSharp_SessionMessage_SWIGUpcast)(message)));
  };
  static std::vector<std::string> sent;
  sent.clear();
  ABI(CSharp_AutoDeliveryUIHandler_director_connect)(
      handler.get(),
      [](void* request) {
        sent.push_back("process " + textOf(ABI(CSharp_message_context_get)(ABI(CSharp_SessionMessage_SWIGUpcast)(request))));
      },
      nullptr,
      [](void* reply) {
        void* message = ABI(CSharp_SessionMessage_SWIGUpcast)(reply);
        const std::string replyContext = textOf(ABI(CSharp_message_context_get)(message));
        sent.push_back("send " + replyContext + " " + textOf(ABI(CSharp_message_content_get)(message)));
      },
      nullptr, nullptr, nullptr, nullptr);
  Owned request = sessionMessage("{\"direction\":\"UPLOAD\"}");
  ABI(CSharp_message_context_set)(ABI(CSharp_SessionMessage_SWIGUpcast)(request.get()), "other");

  ABI(CSharp_AutoDeliveryUIHandler_sendAckResponse)(handler.get(), request.get());
  Owned folderSelect = command(33);
  ABI(CSharp_UserCommandMessage_setPayload)(folderSelect.get(), R"({"context":"autodeliveryfolderselect","session":"s"})");
  ABI(CSharp_AutoDeliveryUIHandler_delegateFolderSelectUserEvent)(handler.get(), folderSelect.get());
  EXPECT_EQ(sent, (std::vector<std::string>{"send autodeliveryfolderselect {\"error\":null,\"status\":\"success\"}\n",
                                            "process autodeliveryfolderselect"}));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(context(request.get()), "other") << "the request itself is not changed";

  // Connected again with nothing: the class's own sendResponse publishes to the page (no messaging
  // provider runs here), the pure operation fails.
  ABI(CSharp_AutoDeliveryUIHandler_director_connect)(handler.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr);
  recorder().clear();
  ABI(CSharp_AutoDeliveryUIHandler_sendAckResponse)(handler.get(), request.get());
  ABI(CSharp_AutoDeliveryUIHandler_delegateFolderSelectUserEvent)(handler.get(), folderSelect.get());
  EXPECT_EQ(reports(), (std::vector<Report>{kNoAdapter, pure("AutoDeliveryUIHandler::processAutoDeliveryFolderSelectEvent")}));
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace userlib_test
