// Messages, dialog results, the formatter facade and the list codec through the built library: a
// table of cases, each a few calls whose outcome is read back as a short text, with the reports they
// must make. The null texts are spelled out here by hand once more (NullArgumentTest checks every
// export's from the generator), so that a type misspelt in the export table shows.

#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include "tests/userlib/abi/AbiTest.h"

namespace userlib_test {
namespace {

using Owned = std::unique_ptr<void, void (*)(void*)>;

Owned message() { return Owned(ABI(CSharp_new_message)(), ABI(CSharp_delete_message)); }
Owned sessionMessage(void* handle) { return Owned(handle, ABI(CSharp_delete_SessionMessage)); }
Owned fileResult(void* handle) { return Owned(handle, ABI(CSharp_delete_FileSelectResult)); }
Owned formatter() { return Owned(ABI(CSharp_new_MessageFormatterWin)(), ABI(CSharp_delete_MessageFormatterWin)); }

// "<part>/<total> originator,messageid,type,context,content" of a message handle.
std::string messageTexts(void* m) {
  return std::to_string(ABI(CSharp_message_currentpart_get)(m)) + "/" +
         std::to_string(ABI(CSharp_message_totalparts_get)(m)) + " " + read(ABI(CSharp_message_originator_get), m) +
         "," + read(ABI(CSharp_message_messageid_get), m) + "," + read(ABI(CSharp_message_type_get), m) + "," +
         read(ABI(CSharp_message_context_get), m) + "," + read(ABI(CSharp_message_content_get), m);
}
// The same for a session message, its session last.
std::string sessionTexts(void* s) {
  if (s == nullptr) return "<null>";
  return messageTexts(ABI(CSharp_SessionMessage_SWIGUpcast)(s)) + " @" + read(ABI(CSharp_SessionMessage_session_get), s);
}

void fill(void* m, const char* tag) {
  const std::string t(tag);
  ABI(CSharp_message_originator_set)(m, (t + "o").c_str());
  ABI(CSharp_message_messageid_set)(m, (t + "m").c_str());
  ABI(CSharp_message_type_set)(m, (t + "t").c_str());
  ABI(CSharp_message_context_set)(m, (t + "c").c_str());
  ABI(CSharp_message_content_set)(m, "{}");
}

Owned request(const char* context) {
  Owned s = sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_0)());
  void* m = ABI(CSharp_SessionMessage_SWIGUpcast)(s.get());
  fill(m, "r");
  ABI(CSharp_message_context_set)(m, context);
  ABI(CSharp_SessionMessage_session_set)(s.get(), "sess");
  return s;
}

Owned result(std::int32_t code, const std::vector<std::string>& paths) {
  Owned r = fileResult(ABI(CSharp_new_FileSelectResult)());
  ABI(CSharp_FileSelectResult_fileList_set)(r.get(), makeVec(paths).get());
  ABI(CSharp_FileSelectResult_dialogResult_set)(r.get(), code);
  return r;
}

Owned commandWithPayload(const char* payload) {
  Owned c(ABI(CSharp_new_UserCommandMessage__SWIG_0)(), ABI(CSharp_delete_UserCommandMessage));
  ABI(CSharp_UserCommandMessage_setPayload)(c.get(), payload);
  return c;
}

// A file of three bytes for the file-list reply, removed when the test program ends.
struct ScratchFile {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("abi-messages-" + std::to_string(::getpid()) + ".txt")).string();
  ScratchFile() { std::ofstream(path) << "abc"; }
  ~ScratchFile() { std::remove(path.c_str()); }
};
const std::string& scratchFile() {
  static const ScratchFile file;
  return file.path;
}

struct MessageCase {
  const char* name;
  std::function<std::string()> run;
  std::string result;
  std::vector<Report> reports;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

const MessageCase kMessageCases[] = {
    {"NewMessageIsPartOneOfOneWithEmptyTexts", [] { return messageTexts(message().get()); }, "1/1 ,,,,", {}},
    {"SetterIgnoresANullMessageAndReportsANullText",
     [] {
       Owned m = message();
       ABI(CSharp_message_totalparts_set)(nullptr, 3);
       ABI(CSharp_message_context_set)(nullptr, "x");
       ABI(CSharp_message_context_set)(m.get(), "kept");
       ABI(CSharp_message_context_set)(m.get(), nullptr);
       return messageTexts(m.get());
     },
     "1/1 ,,,kept,", {Report::argumentNull("null string")}},
    {"SessionMessageOfAPartIsWhole",
     [] {
       Owned m = message();
       fill(m.get(), "a");
       ABI(CSharp_message_currentpart_set)(m.get(), 2);
       ABI(CSharp_message_totalparts_set)(m.get(), 3);
       return sessionTexts(sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_2)(m.get(), "s1")).get());
     },
     "1/1 ao,am,at,ac,{} @s1", {}},
    {"SessionMessageCopyKeepsPartsAndSession",
     [] {
       Owned s = request("fileselect");
       ABI(CSharp_message_totalparts_set)(ABI(CSharp_SessionMessage_SWIGUpcast)(s.get()), 4);
       return sessionTexts(sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_1)(s.get())).get());
     },
     "1/4 ro,rm,rt,fileselect,{} @sess", {}},
    {"SessionMessageOfACommandReadsItsPayload",
     [] {
       Owned c = commandWithPayload(R"({"context":"upload","content":"{}","session":"s","originator":true,"type":null})");
       return sessionTexts(sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_3)(c.get())).get());
     },
     "1/1 true,,,upload,{} @s", {}},
    {"SessionMessageOfACommandWithoutJsonIsEmptyAndUnreported",
     [] { return sessionTexts(sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_3)(commandWithPayload("not json").get())).get()); },
     "1/1 ,,,, @", {}},
    {"SessionMessageOfACommandWithANumberFails",
     [] { return sessionTexts(sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_3)(commandWithPayload(R"({"context": 5})").get())).get()); },
     "<null>", {Report::application("Type is not convertible to string")}},
    {"SessionMessageNullArguments",
     [] {
       Owned m = message();
       std::string out = sessionTexts(ABI(CSharp_new_SessionMessage__SWIG_2)(nullptr, nullptr));
       out += sessionTexts(ABI(CSharp_new_SessionMessage__SWIG_2)(m.get(), nullptr));
       out += sessionTexts(ABI(CSharp_new_SessionMessage__SWIG_3)(nullptr));
       return out + sessionTexts(ABI(CSharp_new_SessionMessage__SWIG_1)(nullptr));
     },
     "<null><null><null><null>",
     {Report::argumentNull("messaging::message const & type is null"), Report::argumentNull("null string"),
      Report::argumentNull("UserCommandMessage const & type is null"),
      Report::argumentNull("MessagingService::SessionMessage const & type is null")}},
    {"AssignCopiesEverythingAndReturnsTheTarget",
     [] {
       Owned source = request("fileselect");
       ABI(CSharp_message_currentpart_set)(ABI(CSharp_SessionMessage_SWIGUpcast)(source.get()), 2);
       Owned target = sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_0)());
       const bool same = ABI(CSharp_SessionMessage____assign__)(target.get(), source.get()) == target.get();
       const bool self = ABI(CSharp_SessionMessage____assign__)(target.get(), target.get()) == target.get();
       const bool null = ABI(CSharp_SessionMessage____assign__)(target.get(), nullptr) == nullptr;
       return std::string(same && self && null ? "target " : "other ") + sessionTexts(target.get());
     },
     "target 2/1 ro,rm,rt,fileselect,{} @sess",
     {Report::argumentNull("MessagingService::SessionMessage const & type is null")}},
    {"UpcastReturnsItsArgumentNullIncluded",
     [] {
       Owned s = sessionMessage(ABI(CSharp_new_SessionMessage__SWIG_0)());
       return std::string(ABI(CSharp_SessionMessage_SWIGUpcast)(s.get()) == s.get() ? "same" : "moved") +
              (ABI(CSharp_SessionMessage_SWIGUpcast)(nullptr) == nullptr ? " null" : " not null");
     },
     "same null", {}},
    {"ToJsonThenPopulateRoundTrips",
     [] {
       Owned source = message();
       fill(source.get(), "j");
       ABI(CSharp_message_content_set)(source.get(), R"({"a":1})");
       ABI(CSharp_message_totalparts_set)(source.get(), 5);
       std::unique_ptr<Json::Value> json(static_cast<Json::Value*>(ABI(CSharp_message_to_json)(source.get())));
       Owned copy = message();
       ABI(CSharp_message_populate)(copy.get(), json.get());
       return messageTexts(copy.get());
     },
     "1/5 jo,jm,jt,jc,{\"a\":1}\n", {}},
    {"PopulateWithAnArrayFailsAndChangesNothing",
     [] {
       Owned m = message();
       fill(m.get(), "p");
       Json::Value array(Json::arrayValue);
       array.append("x");
       ABI(CSharp_message_populate)(m.get(), &array);
       ABI(CSharp_message_populate)(m.get(), nullptr);
       return messageTexts(m.get());
     },
     "1/1 po,pm,pt,pc,{}",
     {Report::application("Invalid JSON format - message is not a JSON object"),
      Report::argumentNull("Json::Value const & type is null")}},
    {"CreateResponseReportsTheRequestBeforeTheText",
     [] {
       Owned f = formatter();
       return sessionTexts(ABI(CSharp_MessageFormatterWin_createResponseMsg)(f.get(), nullptr, nullptr));
     },
     "<null>", {Report::argumentNull("MessagingService::SessionMessage const & type is null")}},
    {"CreateResponseAnswersTheRequest",
     [] {
       Owned f = formatter();
       return sessionTexts(sessionMessage(ABI(CSharp_MessageFormatterWin_createResponseMsg)(f.get(), request("ctx").get(), "{\"x\":1}")).get());
     },
     "1/1 ro,rm,response,ctx,{\"x\":1} @sess", {}},
    {"FileListReplyNullArguments",
     [] {
       Owned f = formatter();
       Owned r = result(1, {});
       std::string out = sessionTexts(ABI(CSharp_MessageFormatterWin_formatFileListRespMsg)(f.get(), nullptr, r.get()));
       out += sessionTexts(ABI(CSharp_MessageFormatterWin_formatFileListRespMsg)(f.get(), request("c").get(), nullptr));
       return out + sessionTexts(ABI(CSharp_MessageFormatterWin_formatAutoDeliveryFolderRespMsg)(f.get(), request("c").get(), nullptr, 1));
     },
     "<null><null><null>",
     {Report::argumentNull("MessagingService::SessionMessage & type is null"),
      Report::argumentNull("Attempt to dereference null FileSelectResult"),
      Report::argumentNull("FileSelectResult const & type is null")}},
    {"FileListReplyCarriesTheChosenFile",
     [] {
       Owned f = formatter();
       Owned reply = sessionMessage(ABI(CSharp_MessageFormatterWin_formatFileListRespMsg)(
           f.get(), request("fileselect").get(), result(1, {scratchFile()}).get()));
       const std::string content = text(ABI(CSharp_message_content_get)(ABI(CSharp_SessionMessage_SWIGUpcast)(reply.get())));
       const bool listed = content.find("\"" + scratchFile() + "\"") != std::string::npos &&
                           content.find("\"resultCode\":\"ok\"") != std::string::npos;
       ABI(CSharp_message_content_set)(ABI(CSharp_SessionMessage_SWIGUpcast)(reply.get()), listed ? "listed" : content.c_str());
       return sessionTexts(reply.get());
     },
     "1/1 ro,rm,response,fileselect,listed @sess", {}},
    {"GenericContent",
     [] {
       Owned f = formatter();
       const std::string content = text(ABI(CSharp_MessageFormatterWin_formatGenericContent)(f.get(), "ok", ""));
       return content + textOf(ABI(CSharp_MessageFormatterWin_formatGenericContent)(f.get(), "ok", nullptr));
     },
     "{\"error\":null,\"status\":\"success\"}\n<null>", {Report::argumentNull("null string")}},
    {"FileListIsAViewIntoTheResult",
     [] {
       Owned r = result(1, {"a"});
       void* view = ABI(CSharp_FileSelectResult_fileList_get)(r.get());
       ABI(CSharp_StringVec_Add)(view, "b");
       const bool same = ABI(CSharp_FileSelectResult_fileList_get)(r.get()) == view;
       return std::string(same ? "same " : "other ") + std::to_string(ABI(CSharp_FileSelectResult_dialogResult_get)(r.get())) +
              " " + std::to_string(itemsOf(ABI(CSharp_FileSelectResult_fileList_get)(r.get())).size());
     },
     "same 1 2", {}},
    {"FileListSetCopiesAndANullOrItsOwnListChangesNothing",
     [] {
       Owned r = result(0, {"a", "b"});
       Vec source = makeVec({"x"});
       ABI(CSharp_FileSelectResult_fileList_set)(r.get(), source.get());
       ABI(CSharp_StringVec_Add)(source.get(), "later");
       ABI(CSharp_FileSelectResult_fileList_set)(r.get(), nullptr);
       ABI(CSharp_FileSelectResult_fileList_set)(r.get(), ABI(CSharp_FileSelectResult_fileList_get)(r.get()));
       ABI(CSharp_FileSelectResult_fileList_set)(nullptr, source.get());
       ABI(CSharp_FileSelectResult_dialogResult_set)(nullptr, 2);
       std::string out;
       for (const std::string& item : itemsOf(ABI(CSharp_FileSelectResult_fileList_get)(r.get()))) out += item + ";";
       return out;
     },
     "x;", {Report::argumentNull("std::vector< std::string > const & type is null")}},
    {"SerializerTexts",
     [] {
       Owned empty(ABI(CSharp_new_StringVectorSerializer)(makeVec({}).get()), ABI(CSharp_delete_StringVectorSerializer));
       Owned one(ABI(CSharp_new_StringVectorSerializer)(makeVec({""}).get()), ABI(CSharp_delete_StringVectorSerializer));
       const bool refused = ABI(CSharp_new_StringVectorSerializer)(nullptr) == nullptr;
       return "[" + read(ABI(CSharp_StringVectorSerializer_getJsonString), empty.get()) + "]" +
              read(ABI(CSharp_StringVectorSerializer_getJsonString), one.get()) + (refused ? "refused" : "made");
     },
     "[][\"\"]\nrefused", {Report::argumentNull("std::vector< std::string > const & type is null")}},
    {"DeserializerKeepsOnlyTexts",
     [] {
       std::string out;
       for (const char* json : {R"(["a", 1, {"b": 2}, "c"])", R"({"a": "b"})", ""}) {
         Owned d(ABI(CSharp_new_StringVectorDeserializer)(json), ABI(CSharp_delete_StringVectorDeserializer));
         Vec list(ABI(CSharp_StringVectorDeserializer_getVector)(d.get()));
         for (const std::string& item : itemsOf(list.get())) out += item + ";";
         out += "|";
       }
       return out + (ABI(CSharp_new_StringVectorDeserializer)(nullptr) == nullptr ? "refused" : "made");
     },
     "a;c;|||refused", {Report::argumentNull("null string")}},
};

class MessageCaseTest : public AbiTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageCaseTest, ResultAndReports) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(c.run(), c.result);
  EXPECT_EQ(reports(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageCaseTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AbiTest, DeletesIgnoreNull) {
  for (void (*remove)(void*) : {ABI(CSharp_delete_message), ABI(CSharp_delete_SessionMessage), ABI(CSharp_delete_FileSelectResult),
                                ABI(CSharp_delete_MessageFormatterWin), ABI(CSharp_delete_StringVectorSerializer),
                                ABI(CSharp_delete_StringVectorDeserializer)}) {
    remove(nullptr);
  }
  // A session message deleted as a message goes through the virtual destructor (ASan sees a mismatch).
  ABI(CSharp_delete_message)(ABI(CSharp_new_SessionMessage__SWIG_0)());
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace userlib_test
