// Messages, dialog results, the list codec and the formatter facade through the built library.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

using Owned = std::unique_ptr<void, void (*)(void*)>;

// Each handle is paired with the delete export of its class, so the library frees what it made,
// even when an ASSERT leaves the test early. A null handle is never passed to the deleter.
Owned message() { return Owned(ABI(CSharp_new_message)(), ABI(CSharp_delete_message)); }
Owned sessionMessage() { return Owned(ABI(CSharp_new_SessionMessage__SWIG_0)(), ABI(CSharp_delete_SessionMessage)); }
// Takes over a handle that another constructor or the formatter returned. Pass only handles that
// nothing else owns, or the object is deleted twice.
Owned owned(void* sessionMessageHandle) { return Owned(sessionMessageHandle, ABI(CSharp_delete_SessionMessage)); }

// The texts of a message (through the base class's accessors), then its part numbers.
std::string fieldsOf(void* msg) {
  // Every text is followed by a bar, even an empty one, so a value in the wrong field shows. A
  // message filled with "a" and set to part 2 of 3 gives "ao|am|at|ac|{}|2/3", and an empty one
  // gives "|||||1/1".
  std::string text;
  for (auto* get : {ABI(CSharp_message_originator_get), ABI(CSharp_message_messageid_get), ABI(CSharp_message_type_get),
                    ABI(CSharp_message_context_get), ABI(CSharp_message_content_get)})
    text += textOf(get(msg)) + "|";
  text += std::to_string(ABI(CSharp_message_currentpart_get)(msg)) + "/" +
          std::to_string(ABI(CSharp_message_totalparts_get)(msg));
  // Drops the strings recorded so far, including those from before this call, so a text result
  // must be copied with textOf before fieldsOf runs. The reports are left alone and can still be
  // checked afterwards.
  recorder().strings.clear();
  return text;
}

// Gives each text field its own value, so swapped accessors show: prefix "a" makes "ao", "am",
// "at" and "ac". The content is a JSON object because the JSON round trip needs one, and the part
// numbers stay as they were.
void fill(void* msg, const char* prefix) {
  const std::string p(prefix);
  ABI(CSharp_message_originator_set)(msg, (p + "o").c_str());
  ABI(CSharp_message_messageid_set)(msg, (p + "m").c_str());
  ABI(CSharp_message_type_set)(msg, (p + "t").c_str());
  ABI(CSharp_message_context_set)(msg, (p + "c").c_str());
  ABI(CSharp_message_content_set)(msg, "{}");
}

Owned commandWithPayload(const char* payload) {
  Owned command(ABI(CSharp_new_UserCommandMessage__SWIG_0)(), ABI(CSharp_delete_UserCommandMessage));
  ABI(CSharp_UserCommandMessage_setPayload)(command.get(), payload);
  return command;
}

}  // namespace

TEST_F(AbiTest, SessionMessagesAreAlwaysWhole) {
  Owned part = message();
  fill(part.get(), "a");
  ABI(CSharp_message_currentpart_set)(part.get(), 2);
  ABI(CSharp_message_totalparts_set)(part.get(), 3);
  EXPECT_EQ(fieldsOf(part.get()), "ao|am|at|ac|{}|2/3");

  // Building from a plain message copies its texts but not its part numbers: 2/3 becomes 1/1.
  Owned whole = owned(ABI(CSharp_new_SessionMessage__SWIG_2)(part.get(), "s-1"));
  // The upcast gives the same address, so base is only borrowed from whole and must not be deleted
  // separately.
  void* base = ABI(CSharp_SessionMessage_SWIGUpcast)(whole.get());
  EXPECT_EQ(base, whole.get());
  EXPECT_EQ(fieldsOf(base), "ao|am|at|ac|{}|1/1");
  EXPECT_EQ(textOf(ABI(CSharp_SessionMessage_session_get)(whole.get())), "s-1");

  // Assignment copies everything, returns the target; to itself it changes nothing.
  Owned target = sessionMessage();
  // A value other than the default 1 is needed to show that assignment and the copy constructor
  // carry the part numbers over, where building from a plain message resets them. Both results
  // below read 5/1.
  ABI(CSharp_message_currentpart_set)(ABI(CSharp_SessionMessage_SWIGUpcast)(whole.get()), 5);
  EXPECT_EQ(ABI(CSharp_SessionMessage___assign__)(target.get(), whole.get()), target.get());
  EXPECT_EQ(ABI(CSharp_SessionMessage___assign__)(target.get(), target.get()), target.get());
  EXPECT_EQ(fieldsOf(target.get()), "ao|am|at|ac|{}|5/1");
  EXPECT_EQ(textOf(ABI(CSharp_SessionMessage_session_get)(target.get())), "s-1");
  Owned copy = owned(ABI(CSharp_new_SessionMessage__SWIG_1)(target.get()));
  EXPECT_EQ(fieldsOf(copy.get()), "ao|am|at|ac|{}|5/1");

  // A null message accessor is ignored; a null text reported.
  ABI(CSharp_message_context_set)(nullptr, "x");
  // The refused null leaves the context at "ac". The list below holds one report, which also
  // proves that the null message before it was passed over silently.
  ABI(CSharp_message_context_set)(part.get(), nullptr);
  EXPECT_EQ(reports(), std::vector<Report>{Report::argumentNull("null string")});
  EXPECT_EQ(fieldsOf(part.get()), "ao|am|at|ac|{}|2/3");
}

TEST_F(AbiTest, SessionMessagesFromUserCommands) {
  struct Case {
    const char* payload;
    const char* fields;  // nullptr: refused
    const char* session;
    std::vector<Report> reports;
  };
  // A payload that is not JSON gives an empty message and no report. In the second case the
  // boolean becomes the text "true", and the absent message id and type stay empty. The number as
  // context is refused with a report and a null handle.
  const Case cases[] = {
      {"not json", "|||||1/1", "", {}},
      {R"({"context": "fileselect", "session": "s-9", "originator": true, "content": "{\"a\":1}"})",
       "true|||fileselect|{\"a\":1}|1/1", "s-9", {}},
      {R"({"context": 5})", nullptr, "", {Report::application("Type is not convertible to string")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Cleared before the command is built, so a report from setPayload would also show up in the
    // case.
    recorder().clear();
    Owned command = commandWithPayload(c.payload);
    void* made = ABI(CSharp_new_SessionMessage__SWIG_3)(command.get());
    EXPECT_EQ(reports(), c.reports);
    if (c.fields == nullptr) {
      EXPECT_EQ(made, nullptr);
      continue;
    }
    Owned result = owned(made);
    EXPECT_EQ(fieldsOf(result.get()), c.fields);
    EXPECT_EQ(textOf(ABI(CSharp_SessionMessage_session_get)(result.get())), c.session);
  }
}

TEST_F(AbiTest, AMessageGoesToJsonAndBack) {
  Owned from = message();
  fill(from.get(), "j");
  // The handle is a jsoncpp object that the test reads and deletes directly, so the test and the
  // library must be built with matching jsoncpp versions.
  auto* value = static_cast<Json::Value*>(ABI(CSharp_message_to_json)(from.get()));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ((*value)["context"].asString(), "jc");
  Owned to = message();
  ABI(CSharp_message_populate)(to.get(), value);
  // The round trip is not byte for byte: content "{}" comes back with a newline after it.
  EXPECT_EQ(fieldsOf(to.get()), "jo|jm|jt|jc|{}\n|1/1");  // the content object written back as compact text
  delete value;  // handed over: no export frees it

  Json::Value array(Json::arrayValue);
  // The array lives on the test's stack and the earlier value is deleted by the test, so populate
  // may read its argument but must not free it.
  ABI(CSharp_message_populate)(to.get(), &array);
  EXPECT_EQ(reports(), std::vector<Report>{Report::application("Invalid JSON format - message is not a JSON object")});
  EXPECT_EQ(fieldsOf(to.get()), "jo|jm|jt|jc|{}\n|1/1") << "a refused value changes nothing";
}

TEST_F(AbiTest, TheNineUpcastsReturnTheirArgument) {
  void* (*const upcasts[])(void*) = {
      ABI(CSharp_ProcessControllerClientWin_SWIGUpcast), ABI(CSharp_ProcessControllerClient_SWIGUpcast),
      ABI(CSharp_IProgressEventHandler_SWIGUpcast),      ABI(CSharp_AppTransferEvent_SWIGUpcast),
      ABI(CSharp_AppTransferProgressEvent_SWIGUpcast),   ABI(CSharp_SessionMessage_SWIGUpcast),
      ABI(CSharp_ISessionEventHandler_SWIGUpcast),       ABI(CSharp_ICSharpTransferEventHandler_SWIGUpcast),
      ABI(CSharp_ISystemStatusEventHandler_SWIGUpcast)};
  for (auto* upcast : upcasts) EXPECT_EQ(upcast(nullptr), nullptr);
  // Objects of the classes without another test of their upcast.
  Owned transfers(ABI(CSharp_new_ICSharpTransferEventHandler)(), ABI(CSharp_delete_ICSharpTransferEventHandler));
  // Two upcasts in a row still name the same object, which transfers alone deletes.
  void* progressIds = ABI(CSharp_ICSharpTransferEventHandler_SWIGUpcast)(transfers.get());
  EXPECT_EQ(progressIds, transfers.get());
  EXPECT_EQ(ABI(CSharp_IProgressEventHandler_SWIGUpcast)(progressIds), transfers.get());
  Owned status(ABI(CSharp_new_ISystemStatusEventHandler)(), ABI(CSharp_delete_ISystemStatusEventHandler));
  EXPECT_EQ(ABI(CSharp_ISystemStatusEventHandler_SWIGUpcast)(status.get()), status.get());
  EXPECT_TRUE(reports().empty());
}

TEST_F(AbiTest, AResultsListIsAViewAndTakesOnlyCopies) {
  Owned result(ABI(CSharp_new_FileSelectResult)(), ABI(CSharp_delete_FileSelectResult));
  EXPECT_EQ(ABI(CSharp_FileSelectResult_dialogResult_get)(result.get()), 0);
  Vec chosen = makeVec({"/a", "/b"});
  ABI(CSharp_FileSelectResult_fileList_set)(result.get(), chosen.get());
  // Added after the set, so it would turn up in the result if the setter had kept the caller's
  // list instead of copying it.
  ABI(CSharp_StringVec_Add)(chosen.get(), "/not-in-the-result");
  // The getter hands out the result's own list, the same address each time. It must not be
  // deleted, and it is gone once the result is.
  void* view = ABI(CSharp_FileSelectResult_fileList_get)(result.get());
  EXPECT_EQ(ABI(CSharp_FileSelectResult_fileList_get)(result.get()), view);
  EXPECT_EQ(itemsOf(view), (std::vector<std::string>{"/a", "/b"}));
  ABI(CSharp_StringVec_Add)(view, "/c");  // through the view, into the result
  ABI(CSharp_FileSelectResult_fileList_set)(result.get(), nullptr);
  // Here source and target are the same list, so a setter that cleared before copying would lose
  // all three items. The null list before it and the null result after it must change nothing.
  ABI(CSharp_FileSelectResult_fileList_set)(result.get(), view);
  ABI(CSharp_FileSelectResult_fileList_set)(nullptr, chosen.get());
  EXPECT_EQ(itemsOf(ABI(CSharp_FileSelectResult_fileList_get)(result.get())), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_TRUE(reports().empty());
}

TEST_F(AbiTest, TheListCodec) {
  struct Case {
    std::vector<std::string> items;
    const char* json;
  };
  // An empty list becomes empty text, not "[]", while a list holding one empty string becomes
  // "[\"\"]" and a newline. The list is declared before the serializer and so outlives it.
  for (const Case& c : {Case{{}, ""}, Case{{""}, "[\"\"]\n"}, Case{{"a", "b\"c"}, "[\"a\",\"b\\\"c\"]\n"}}) {
    Vec list = makeVec(c.items);
    Owned serializer(ABI(CSharp_new_StringVectorSerializer)(list.get()), ABI(CSharp_delete_StringVectorSerializer));
    EXPECT_EQ(textOf(ABI(CSharp_StringVectorSerializer_getJsonString)(serializer.get())), c.json);
  }
  // Items that are not strings are skipped, so five elements leave "x" and "y". An object or empty
  // text gives an empty list, without a report.
  for (const Case& c : {Case{{"x", "y"}, R"(["x", 1, {"a": "b"}, "y", null])"}, Case{{}, R"({"a": "b"})"}, Case{{}, ""}}) {
    Owned deserializer(ABI(CSharp_new_StringVectorDeserializer)(c.json), ABI(CSharp_delete_StringVectorDeserializer));
    // Unlike the file list view above, this list belongs to the caller, and Vec takes it over.
    Vec list(ABI(CSharp_StringVectorDeserializer_getVector)(deserializer.get()));
    EXPECT_EQ(itemsOf(list.get()), c.items) << c.json;
  }
  EXPECT_TRUE(reports().empty());
}

TEST_F(AbiTest, TheFormatterAnswersTheRequestsSession) {
  Owned formatter(ABI(CSharp_new_MessageFormatterWin)(), ABI(CSharp_delete_MessageFormatterWin));
  Owned request = sessionMessage();
  fill(ABI(CSharp_SessionMessage_SWIGUpcast)(request.get()), "r");
  ABI(CSharp_SessionMessage_session_set)(request.get(), "s-3");
  Owned result(ABI(CSharp_new_FileSelectResult)(), ABI(CSharp_delete_FileSelectResult));
  // A fresh result holds 0, so 2 shows that the value set is the one used; the reply spells it
  // "cancel".
  ABI(CSharp_FileSelectResult_dialogResult_set)(result.get(), 2);

  // The reply keeps the request's originator, message id and session, while the type becomes
  // "response" and the context "fileselect" instead of "rc". The empty file list is written as
  // null, not as [].
  Owned reply = owned(ABI(CSharp_MessageFormatterWin_formatFileListRespMsg)(formatter.get(), request.get(), result.get()));
  EXPECT_EQ(fieldsOf(reply.get()), "ro|rm|response|fileselect|{\"filelist\":null,\"resultCode\":\"cancel\"}\n|1/1");
  EXPECT_EQ(textOf(ABI(CSharp_SessionMessage_session_get)(reply.get())), "s-3");
  // This one keeps the request's context "rc" and passes the content through as given, with no
  // newline added.
  Owned answer = owned(ABI(CSharp_MessageFormatterWin_createResponseMsg)(formatter.get(), request.get(), "{\"x\":1}"));
  EXPECT_EQ(fieldsOf(answer.get()), "ro|rm|response|rc|{\"x\":1}|1/1");
  EXPECT_EQ(textOf(ABI(CSharp_MessageFormatterWin_formatGenericContent)(formatter.get(), "ok", "done")),
            "{\"error\":null,\"status\":\"success\"}\n");
  EXPECT_TRUE(reports().empty());
}

}  // namespace userlib_test
