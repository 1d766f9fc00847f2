/*
 * Pins down the replies, events and user commands that MessageFormatter builds, largely as exact
 * JSON text with sorted keys and a closing newline. A sample request goes in, and a shared helper
 * checks that the answer carries its session, originator and message id back. User commands take
 * the session and originator along, and warning events are later built from them. File entries
 * come from a real temporary tree, so sizes and permissions are those of the file system. The
 * watched folder information also needs a configuration registered in the ServiceContainer. The
 * closing test covers the codec for lists of strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "common/FilePath.h"
#include "common/WindowsConfigChecker.h"
#include "config/IJsonConfig.h"
#include "config/JsonConfig.h"
#include "config/JsonValueHelper.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageFormatter.h"
#include "portal/StringVectorDeserializer.h"
#include "portal/StringVectorSerializer.h"
#include "tests/support/JsonText.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Unprivileged.h"

namespace {

using MessagingService::SessionMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Part 2 of 3 is chosen so that a reply which merely copied the part numbers would be noticed:
// replies must say 1 of 1.
SessionMessage request() {
  SessionMessage message;
  message.session = "sess-1";
  message.originator = "orig-1";
  message.messageid = "msg-1";
  message.type = "request";
  message.context = "upload";
  message.content = "{\"a\":1}";
  message.currentpart = 2;
  message.totalparts = 3;
  return message;
}

// The expected address repeats the literals of request(), so the two must change together. Context
// and content are parameters because they differ from reply to reply.
void expectAddressedToTheRequest(const SessionMessage& reply, const std::string& context, const std::string& content) {
  EXPECT_EQ(reply.type, "response");
  EXPECT_EQ(reply.session, "sess-1");
  EXPECT_EQ(reply.originator, "orig-1");
  EXPECT_EQ(reply.messageid, "msg-1");
  EXPECT_EQ(reply.context, context);
  EXPECT_EQ(reply.content, content);
  EXPECT_EQ(reply.currentpart, 1);
  EXPECT_EQ(reply.totalparts, 1);
}

// Shared by all the tests here. Being const, it allows only const methods, which is also why the
// member pointers further down are const.
const MessageFormatter formatter;

TEST(MessageFormatter, GenericContent) {
  struct Case {
    const char* status;
    const char* text;
  };
  // Only the exact texts "ok" and "success" mean success, and the message is then dropped.
  // Anything else, even "OK" or an empty status, gives the error object with the message escaped.
  const Case cases[] = {
      {"ok", "{\"error\":null,\"status\":\"success\"}\n"},
      {"success", "{\"error\":null,\"status\":\"success\"}\n"},
      {"OK", "{\"error\":{\"code\":\"code\",\"message\":\"m \\\"q\\\"\"},\"status\":\"fail\"}\n"},
      {"fail", "{\"error\":{\"code\":\"code\",\"message\":\"m \\\"q\\\"\"},\"status\":\"fail\"}\n"},
      {"", "{\"error\":{\"code\":\"code\",\"message\":\"m \\\"q\\\"\"},\"status\":\"fail\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatter.formatGenericContent(c.status, "m \"q\""), c.text) << c.status;
}

TEST(MessageFormatter, RepliesCarryTheRequestsAddress) {
  // Without a third argument the reply keeps the request's context; with one, that context
  // replaces it.
  expectAddressedToTheRequest(formatter.createResponseMsg(request(), "{}"), "upload", "{}");
  expectAddressedToTheRequest(formatter.createResponseMsg(request(), "{}", "other"), "other", "{}");
  // On success the message is ignored. The metadata is embedded as a string, not as nested JSON,
  // so the quotes in {"x":1} come out escaped.
  expectAddressedToTheRequest(formatter.createFileMetadataResponse(request(), "ok", "ignored", "{\"x\":1}"),
                              "filemetadataresult", "{\"error\":null,\"response\":\"{\\\"x\\\":1}\",\"status\":\"success\"}\n");
  expectAddressedToTheRequest(
      formatter.createFileMetadataResponse(request(), "fail", "Rest call failed with status code: 500", ""),
      "filemetadataresult",
      "{\"error\":{\"code\":\"code\",\"message\":\"Rest call failed with status code: 500\"},\"response\":\"\",\"status\":\"fail\"}\n");
}

TEST(MessageFormatter, MessageJsonRoundTrip) {
  const Json::Value json = formatter.messageToJson(request());
  // The part numbers are not among the six members, so they cannot survive a trip through the
  // text.
  EXPECT_EQ(json.getMemberNames(),
            (std::vector<std::string>{"content", "context", "messageid", "originator", "session", "type"}));
  EXPECT_EQ(json["content"], "{\"a\":1}");
  EXPECT_EQ(formatter.messageToString(request()),
            "{\"content\":\"{\\\"a\\\":1}\",\"context\":\"upload\",\"messageid\":\"msg-1\",\"originator\":\"orig-1\","
            "\"session\":\"sess-1\",\"type\":\"request\"}\n");

  const SessionMessage parsed = formatter.parseSessionMessage(formatter.messageToString(request()));
  SessionMessage whole = request();
  whole.currentpart = whole.totalparts = 1;
  EXPECT_EQ(formatter.messageToJson(parsed), formatter.messageToJson(whole));
  // The comparison above cannot see the part numbers, since messageToJson leaves them out. They
  // are checked here: 2 of 3 comes back as 1 of 1.
  EXPECT_EQ(parsed.currentpart, 1);
  EXPECT_EQ(parsed.totalparts, 1);
}

TEST(MessageFormatter, ParseSessionMessageGivesEmptyFieldsForWhatItCannotRead) {
  const Json::Value empty = formatter.messageToJson(SessionMessage());
  // None of these may throw. In the last text the members exist with the wrong types: the number 7
  // is not turned into "7", nor the object into its text.
  for (const char* text : {"not json", "", "[1]", "{\"originator\":", "{\"originator\":7,\"content\":{\"a\":1}}"})
    EXPECT_EQ(formatter.messageToJson(formatter.parseSessionMessage(text)), empty) << text;
  // An unknown member is ignored and the missing ones stay empty, so a partly filled message is
  // still usable.
  const SessionMessage partial = formatter.parseSessionMessage("{\"originator\":\"o\",\"transferId\":\"t\"}");
  EXPECT_EQ(partial.originator, "o");
  EXPECT_EQ(partial.messageid, "");
  EXPECT_EQ(partial.context, "");
}

TEST(MessageFormatter, UserCommandsForTheInjectionDialogs) {
  const Json::Value transfer = jsonOf("{\"originator\":\"orig-1\",\"session\":\"sess-1\",\"transferConfig\":{\"k\":\"v\"}}");
  const UserCommandMessage files =
      formatter.toUserCommandMessage(transfer, {"/a", "/b \"q\""}, SHOW_FILE_INJECTION_WARNING);
  EXPECT_EQ(files.getUserCommandType(), SHOW_FILE_INJECTION_WARNING);
  EXPECT_EQ(files.getValue("originator"), "orig-1");
  EXPECT_EQ(files.getValue("session"), "sess-1");
  EXPECT_EQ(files.getValue("filelist"), "[\"/a\",\"/b \\\"q\\\"\"]\n");
  // The value holds the whole transfer object, originator and session included, not just its
  // transferConfig member.
  EXPECT_EQ(files.getValue("transferconfig"), JsonValueHelper::styledText(transfer));
  // A line break followed by spaces shows that the text is the indented form, unlike the compact
  // file list.
  EXPECT_NE(files.getValue("transferconfig").find("\n   "), std::string::npos);
  EXPECT_EQ(files.getPayload(), "");
  EXPECT_EQ(jsonOf(files.getValue("transferconfig")), transfer);

  const UserCommandMessage folder = formatter.toUserCommandMessageFolder(transfer, SHOW_FOLDER_INJECTION_WARNING);
  EXPECT_EQ(folder.getUserCommandType(), SHOW_FOLDER_INJECTION_WARNING);
  // One entry fewer than the four values read from the file command above.
  EXPECT_EQ(folder.getPayloadMap().size(), 3u);
  EXPECT_EQ(folder.getValue("originator"), "orig-1");

  // A number as originator and a missing session both read as empty. An empty path list gives an
  // empty text here, not "[]".
  const UserCommandMessage odd = formatter.toUserCommandMessage(jsonOf("{\"originator\":5}"), {}, SHOW_FILE_INJECTION_WARNING);
  EXPECT_EQ(odd.getValue("originator"), "");
  EXPECT_EQ(odd.getValue("session"), "");
  EXPECT_EQ(odd.getValue("filelist"), "");
}

// The page's events about a refused or held request, addressed by the request's user command.
TEST(MessageFormatter, RequestWarningsAndTheFailureEvent) {
  const UserCommandMessage command = formatter.toUserCommandMessage(
      jsonOf("{\"originator\":\"orig-1\",\"session\":\"sess-1\"}"), {"/a"}, SHOW_FILE_INJECTION_WARNING);
  using Builder = SessionMessage (MessageFormatter::*)(const UserCommandMessage&) const;
  // The builders share one signature, so a single loop can call them through a member pointer, and
  // each row needs only its content.
  struct Case {
    Builder builder;
    std::string content;
  };
  // Shared by the three events about the destination; the file event names another property.
  const std::string destination = "\"propertyName\":\"com.tessarin.interactivetransfer.engine.destination_dir\"";
  const Case cases[] = {
      {&MessageFormatter::createFileInjectionEvent,
       "{\"errorCode\":\"PropertyException-INJECTED_FILE_ENTRIES_FOUND\",\"propertyName\":\"com.tessarin."
       "interactivetransfer.engine.files\",\"shortMessage\":\"File list does not match files selected by the user\"}\n"},
      {&MessageFormatter::createFolderInjectionEvent,
       "{\"errorCode\":\"PropertyException-INJECTED_FOLDER_ENTRIES_FOUND\"," + destination +
           ",\"shortMessage\":\"Destination folder does not match the folder selected by the user\"}\n"},
      {&MessageFormatter::createNoDestinationEvent,
       "{\"errorCode\":\"PropertyException-NO_DESTINATION_DIRECTORY\"," + destination +
           ",\"shortMessage\":\"Destination folder must be provided\"}\n"},
      {&MessageFormatter::createRelativeDestinationEvent,
       "{\"errorCode\":\"PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND\"," + destination +
           ",\"shortMessage\":\"Destination folder must be an absolute path\"}\n"},
  };
  for (const Case& c : cases) {
    const SessionMessage event = (formatter.*c.builder)(command);
    EXPECT_EQ(event.type, "event");
    EXPECT_EQ(event.context, "cte_plugin_warn");
    EXPECT_EQ(event.session, "sess-1");
    EXPECT_EQ(event.originator, "orig-1");
    // The command was made without a message id, so the event uses the originator in its place.
    EXPECT_EQ(event.messageid, "orig-1");
    EXPECT_EQ(event.content, c.content);
  }

  const SessionMessage failure = formatter.createFailureEvent(command);
  EXPECT_EQ(failure.type, "event");
  EXPECT_EQ(failure.context, "cte_plugin_postTransfer");
  EXPECT_EQ(failure.session, "sess-1");
  EXPECT_EQ(failure.originator, "orig-1");
  // Unlike the warnings, this event does not repeat the originator as its message id, so only the
  // length is compared.
  EXPECT_EQ(failure.messageid.size(), 36u);
  // The values are all JSON strings, even the empty list "[]" and the size "0". The command's path
  // "/a" does not appear.
  EXPECT_EQ(failure.content,
            "{\"destination\":\"\",\"fileNamePairsAfterCollisionJSONArr\":\"[]\",\"logfile\":\"\",\"sandbox\":\"/\","
            "\"status\":\"FAILURE\",\"transferSize\":\"0\"}\n");
  // A command without the keys: empty addresses, still whole events.
  EXPECT_EQ(formatter.createFailureEvent(UserCommandMessage(SHOW_FILE_INJECTION_WARNING)).originator, "");
  EXPECT_EQ(formatter.createNoDestinationEvent(UserCommandMessage(SHOW_FILE_INJECTION_WARNING)).session, "");
  // With only the originator set, the session stays empty and the message id still follows the
  // originator.
  UserCommandMessage noSession(INVALID_DESTINATION_FOLDER);
  noSession.setValue("originator", "orig-2");
  const SessionMessage noDestination = formatter.createNoDestinationEvent(noSession);
  EXPECT_EQ(noDestination.session, "");
  EXPECT_EQ(noDestination.messageid, "orig-2");
  // The content passes through unchanged; no second newline is added.
  EXPECT_EQ(formatter.createErrorEvent(noSession, "{}\n").content, "{}\n");
}

TEST(MessageFormatter, SessionActiveEvent) {
  // No request stands behind this event, so the originator is the application's own name instead
  // of a copied one.
  const SessionMessage active = formatter.createSessionActiveMsg("sess-9", "AES-256-CBC");
  EXPECT_EQ(active.session, "sess-9");
  EXPECT_EQ(active.context, "session-active");
  EXPECT_EQ(active.originator, "tessarin-app");
  EXPECT_EQ(jsonOf(active.content)["app_encryption"], "AES-256-CBC");
  EXPECT_EQ(jsonOf(active.content)["app_api_version"], "1.6");
}

// A folder of files for the file entries: "tree" holds 3 + 5 bytes, "one" is a file of 4 bytes.
class FileEntriesTest : public ::testing::Test {
 protected:
  FileEntriesTest() {
    ::mkdir(temp.file("tree").c_str(), 0755);
    ::mkdir(temp.file("tree/sub").c_str(), 0755);
    // The folders must exist before files can be written into them. The file in sub shows whether
    // sizes are summed through subfolders: 3 + 5 = 8, whereas the top level alone would give 3.
    temp.write("tree/a", "abc");
    temp.write("tree/sub/b", "12345");
    temp.write("one", "four");
  }
  std::string tree() const { return temp.file("tree"); }
  std::string one() const { return temp.file("one"); }
  // The entry as the replies write it.
  static std::string entry(const std::string& path, const std::string& name, bool folder, const std::string& size) {
    // Flag and size are written as strings, not as a JSON boolean and number. Path and name are
    // inserted unescaped, so this helper suits only names without quotes or backslashes.
    return std::string("{\"isDirectory\":\"") + (folder ? "true" : "false") + "\",\"name\":\"" + name +
           "\",\"path\":\"" + path + "\",\"size\":\"" + size + "\"}";
  }

  TempFolder temp;
};

TEST_F(FileEntriesTest, FileDialogReply) {
  // Result 2 is a cancelled dialog. The file list is then present as null, whereas a cancelled
  // folder dialog leaves its list out.
  const SessionMessage cancelled = formatter.formatFileListRespMsg(request(), FileSelectResult{{}, 2});
  expectAddressedToTheRequest(cancelled, "fileselect", "{\"filelist\":null,\"resultCode\":\"cancel\"}\n");

  // A chosen folder is listed with the size "0", whatever it holds.
  const SessionMessage chosen = formatter.formatFileListRespMsg(request(), FileSelectResult{{one(), tree()}, 1});
  // The entries keep the order of the selection.
  expectAddressedToTheRequest(chosen, "fileselect",
                              "{\"filelist\":[" + entry(one(), "one", false, "4") + "," +
                                  entry(tree(), "tree", true, "0") + "],\"resultCode\":\"ok\"}\n");
}

TEST_F(FileEntriesTest, FolderDialogReplies) {
  const std::string permissionError =
      "{\"error\":{\"code\":\"invalidpermission\",\"message\":\"Invalid folder permission\"},\"resultCode\":\"fail\"}\n";
  struct Case {
    const char* name;
    FileSelectResult result;
    std::string content;
  };
  // The result code is judged first, and the chosen paths matter only when it is 1. Code 1 with no
  // path gives the permission error; codes 0, 2 and 7 drop the path that was passed.
  const Case cases[] = {
      {"writable folder", {{tree()}, 1}, "{\"folderlist\":[" + entry(tree(), "tree", true, "0") + "],\"resultCode\":\"ok\"}\n"},
      {"nothing chosen", {{}, 1}, permissionError},
      {"dialog failed", {{tree()}, 0}, "{\"resultCode\":\"fail\"}\n"},
      {"cancelled", {{tree()}, 2}, "{\"resultCode\":\"cancel\"}\n"},
      {"unknown result", {{tree()}, 7}, "{\"resultCode\":\"fail\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAddressedToTheRequest(formatter.formatDestFolderRespMsg(request(), c.result), "folderselect", c.content);
  }

  // The watched folder's reply takes the caller's permission; a failed dialog ignores it.
  expectAddressedToTheRequest(formatter.formatAutoDeliveryFolderRespMsg(request(), {{tree()}, 1}, false),
                              "autodeliveryfolder", permissionError);
  // With permission granted the content equals that of the destination folder reply; only the
  // context differs.
  expectAddressedToTheRequest(formatter.formatAutoDeliveryFolderRespMsg(request(), {{tree()}, 1}, true),
                              "autodeliveryfolder", cases[0].content);
  EXPECT_EQ(JsonValueHelper::compactText(formatter.formatDestFolder({{tree()}, 0}, true)), "{\"resultCode\":\"fail\"}\n");
}

// The write test of the real folder: as an unprivileged user (the tests may run as root), a folder of
// mode 0555 is refused.
TEST_F(FileEntriesTest, FolderThatCannotBeWrittenIsRefused) {
  ::chmod(temp.path().c_str(), 0755);
  ::mkdir(temp.file("readonly").c_str(), 0555);
  const std::string folder = temp.file("readonly");
  // The callback answers with a number: 0 for the expected refusal, 1 for any other reply, and 3
  // if the folder cannot be reached, so that a broken setup is not mistaken for a refusal.
  const int answer = runUnprivileged([&] {
    if (!formatter.isDirectory(fileops::FilePath(folder))) return 3;  // the folder must be reachable
    const SessionMessage reply = formatter.formatDestFolderRespMsg(request(), FileSelectResult{{folder}, 1});
    return reply.content == "{\"error\":{\"code\":\"invalidpermission\",\"message\":\"Invalid folder permission\"},"
                            "\"resultCode\":\"fail\"}\n"
               ? 0
               : 1;
  });
  // Root is not bound by the mode bits, so without dropping privileges the folder would count as
  // writable and the check would mean nothing.
  if (answer == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(answer, 0);
}

TEST_F(FileEntriesTest, FileSizesOfAGetFileSizeRequest) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // the reply's content as JSON
  };
  // Only a string or an object with a string path becomes an entry; other elements stay as they
  // are, and a nested array is not searched. In the object form id is kept while the size "99"
  // gives way to the real "4". A missing path is listed with size "0". A missing list is added as
  // null, but one that is not an array is left alone.
  const Case cases[] = {
      {"folder and file, other members kept",
       "{\"filelist\":[\"" + tree() + "\",\"" + one() + "\"],\"other\":[1]}",
       "{\"filelist\":[" + entry(tree(), "tree", true, "8") + "," + entry(one(), "one", false, "4") + "],\"other\":[1]}"},
      {"the portal's object form keeps its members",
       "{\"filelist\":[{\"path\":\"" + one() + "\",\"id\":\"x\",\"size\":\"99\"}]}",
       "{\"filelist\":[{\"id\":\"x\",\"isDirectory\":\"false\",\"name\":\"one\",\"path\":\"" + one() +
           "\",\"size\":\"4\"}]}"},
      {"other elements kept", "{\"filelist\":[5,null,{\"name\":\"n\"},{\"path\":7},[\"" + one() + "\"]]}",
       "{\"filelist\":[5,null,{\"name\":\"n\"},{\"path\":7},[\"" + one() + "\"]]}"},
      {"missing path", "{\"filelist\":[\"" + temp.file("gone") + "\"]}",
       "{\"filelist\":[" + entry(temp.file("gone"), "gone", false, "0") + "]}"},
      {"no file list", "{\"a\":1}", "{\"a\":1,\"filelist\":null}"},
      {"file list not an array", "{\"filelist\":\"x\"}", "{\"filelist\":\"x\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMessage asked = request();
    asked.context = "getfilesize";
    asked.content = c.content;
    const SessionMessage reply = formatter.formatFileListResponse(asked);
    // The expected text is parsed and then styled, so the cases can be written compactly and still
    // be compared with the indented reply.
    const Json::Value expected = jsonOf(c.expected);
    expectAddressedToTheRequest(reply, "getfilesize", JsonValueHelper::styledText(expected));
    EXPECT_EQ(jsonOf(reply.content), expected);
    // Looks for the indentation itself, because the comparison above would follow any change in
    // styledText.
    EXPECT_NE(reply.content.find("\n   \""), std::string::npos) << "indented";
  }

  // The page's texts come back byte for byte, also those that are not UTF-8 or hold a NUL.
  SessionMessage odd = request();
  // The member name holds an escaped NUL and the value a raw 0xff byte, which is never valid
  // UTF-8. The byte must come back neither replaced nor escaped.
  odd.content = std::string("{\"filelist\":[],\"n\\u0000m\":\"\xff\"}");
  const std::string oddReply = formatter.formatFileListResponse(odd).content;
  EXPECT_NE(oddReply.find("\"\xff\""), std::string::npos) << oddReply;
  EXPECT_EQ(jsonOf(oddReply, false), jsonOf(odd.content, false));

  // Content that is not a JSON object: the request itself comes back.
  for (const char* content : {"not json", "", "[\"/a\"]", "\"/a\"", "{\"filelist\":"}) {
    SCOPED_TRACE(content);
    SessionMessage asked = request();
    asked.content = content;
    const SessionMessage reply = formatter.formatFileListResponse(asked);
    // Well-formed JSON such as ["/a"] is treated like broken text. No error reply is made: even
    // the type stays "request".
    EXPECT_EQ(formatter.messageToJson(reply), formatter.messageToJson(asked));
    EXPECT_EQ(reply.type, "request");
  }
}

TEST(MessageFormatter, ResultCodes) {
  // Only 1 and 2 have texts of their own; every other code listed, the negative one included,
  // reads as "fail".
  const std::pair<std::int32_t, const char*> cases[] = {{1, "ok"}, {2, "cancel"}, {0, "fail"}, {3, "fail"}, {-1, "fail"}};
  for (const auto& c : cases) EXPECT_EQ(formatter.resultCodeToString(c.first), c.second) << c.first;
}

TEST(MessageFormatter, WatchedFolderReplies) {
  TempFolder temp;
  JsonConfig config{fileops::FilePath(temp.write("TessarinClient.json", "{\"unique-id\": \"7\"}"))};
  config.initialize();
  // This has to come before the registration below, since it checks that a missing configuration
  // throws instead of giving a reply without a machine id.
  EXPECT_THROW(formatter.formatAutoDeliveryInfo(request(), "true", {}), std::out_of_range) << "no configuration";
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  // The volume serial differs between machines, so the expected id is computed: the serial, a
  // hyphen and the configured unique-id, here 7.
  const std::string machine = WindowsConfigChecker().getVolumeSerial() + "-7";

  expectAddressedToTheRequest(formatter.formatAutoDeliveryInfo(request(), "false", {}), "getautodeliveryinfo",
                              "{\"autodeliveryinfo\":{\"autoDeliveryIds\":[],\"configured\":\"false\",\"machineid\":\"" +
                                  machine + "\"},\"error\":null,\"status\":\"success\"}\n");
  // The ids keep the order given, id-2 before id-1; they are not sorted as the keys are.
  expectAddressedToTheRequest(
      formatter.formatAutoDeliveryInfo(request(), "true", {Json::Value("id-2"), Json::Value("id-1")}),
      "getautodeliveryinfo",
      "{\"autodeliveryinfo\":{\"autoDeliveryIds\":[\"id-2\",\"id-1\"],\"configured\":\"true\",\"machineid\":\"" +
          machine + "\"},\"error\":null,\"status\":\"success\"}\n");
  // The container was given the address of a local object, so the registration must end before
  // config goes out of scope.
  ServiceContainer::unregister<IJsonConfig>();

  // Runs after the configuration is unregistered, which shows that this reply does not need one.
  expectAddressedToTheRequest(formatter.formatTerminateAutoDeliveryResp(request(), "true"), "terminateautodelivery",
                              "{\"error\":null,\"status\":\"success\",\"transferrunning\":\"true\"}\n");
}

TEST(StringVectorCodec, RoundTripAndWhatIsSkipped) {
  // A backslash, an empty string, a two-byte UTF-8 character and a line break must all survive the
  // round trip.
  const std::vector<std::string> paths = {"C:\\a b", "", "/\xc3\xa9", "x\ny"};
  EXPECT_EQ(StringVectorDeserializer(StringVectorSerializer(paths).getJsonString()).getVector(), paths);
  // An empty list is written as an empty text, not "[]"; the deserializer reads that text back as
  // an empty list.
  EXPECT_EQ(StringVectorSerializer(std::vector<std::string>{}).getJsonString(), "");
  // Elements that are not strings are skipped, and the nested "n" is not lifted out. The trailing
  // comment is accepted.
  EXPECT_THAT(StringVectorDeserializer::getVector("[\"a\", 1, null, [\"n\"], \"b\"] // c"), ElementsAre("a", "b"));
  // Unusable text gives an empty list instead of an exception. The truncated array loses its "a"
  // as well: nothing is kept from a partial parse.
  for (const char* text : {"", "{}", "null", "\"a\"", "[\"a\"", "not json"})
    EXPECT_THAT(StringVectorDeserializer::getVector(text), IsEmpty()) << text;
}

}  // namespace
