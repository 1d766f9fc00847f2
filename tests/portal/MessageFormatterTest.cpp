#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "config/JsonValueHelper.h"
#include "portal/MessageFormatter.h"
#include "portal/StringVectorDeserializer.h"
#include "portal/StringVectorSerializer.h"
#include "tests/support/JsonText.h"

namespace {

using MessagingService::SessionMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

const MessageFormatter formatter;

TEST(MessageFormatter, GenericContent) {
  struct Case {
    const char* status;
    const char* text;
  };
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
  expectAddressedToTheRequest(formatter.createResponseMsg(request(), "{}"), "upload", "{}");
  expectAddressedToTheRequest(formatter.createResponseMsgWithContext(request(), "{}", "other"), "other", "{}");
  expectAddressedToTheRequest(formatter.createFileMetadataResponse(request(), "ok", "ignored", "{\"x\":1}"),
                              "filemetadataresult", "{\"error\":null,\"response\":\"{\\\"x\\\":1}\",\"status\":\"success\"}\n");
  expectAddressedToTheRequest(
      formatter.createFileMetadataResponse(request(), "fail", "Rest call failed with status code: 500", ""),
      "filemetadataresult",
      "{\"error\":{\"code\":\"code\",\"message\":\"Rest call failed with status code: 500\"},\"response\":\"\",\"status\":\"fail\"}\n");
}

TEST(MessageFormatter, MessageJsonRoundTrip) {
  const Json::Value json = formatter.messageToJson(request());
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
  EXPECT_EQ(parsed.currentpart, 1);
  EXPECT_EQ(parsed.totalparts, 1);
}

TEST(MessageFormatter, ParseSessionMessageGivesEmptyFieldsForWhatItCannotRead) {
  const Json::Value empty = formatter.messageToJson(SessionMessage());
  for (const char* text : {"not json", "", "[1]", "{\"originator\":", "{\"originator\":7,\"content\":{\"a\":1}}"})
    EXPECT_EQ(formatter.messageToJson(formatter.parseSessionMessage(text)), empty) << text;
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
  EXPECT_EQ(files.getValue("transferconfig"), JsonValueHelper::styledText(transfer));
  EXPECT_NE(files.getValue("transferconfig").find("\n   "), std::string::npos);
  EXPECT_EQ(files.getPayload(), "");
  EXPECT_EQ(jsonOf(files.getValue("transferconfig")), transfer);

  const UserCommandMessage folder = formatter.toUserCommandMessageFolder(transfer, SHOW_FOLDER_INJECTION_WARNING);
  EXPECT_EQ(folder.getUserCommandType(), SHOW_FOLDER_INJECTION_WARNING);
  EXPECT_EQ(folder.getPayloadMap().size(), 3u);
  EXPECT_EQ(folder.getValue("originator"), "orig-1");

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
  struct Case {
    Builder builder;
    std::string content;
  };
  const std::string destination = "\"propertyName\":\"com.tessarin.interactivetransfer.engine.destination_dir\"";
  const Case cases[] = {
      {&MessageFormatter::createInjectedFilesEvent,
       "{\"errorCode\":\"PropertyException-INJECTED_FILE_ENTRIES_FOUND\",\"propertyName\":\"com.tessarin."
       "interactivetransfer.engine.files\",\"shortMessage\":\"File list does not match files selected by the user\"}\n"},
      {&MessageFormatter::createInjectedFolderEvent,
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
    EXPECT_EQ(event.messageid, "orig-1");
    EXPECT_EQ(event.content, c.content);
  }

  const SessionMessage failure = formatter.createFailureEvent(command);
  EXPECT_EQ(failure.type, "event");
  EXPECT_EQ(failure.context, "cte_plugin_postTransfer");
  EXPECT_EQ(failure.session, "sess-1");
  EXPECT_EQ(failure.originator, "orig-1");
  EXPECT_EQ(failure.messageid.size(), 36u);
  EXPECT_EQ(failure.content,
            "{\"destination\":\"\",\"fileNamePairsAfterCollisionJSONArr\":\"[]\",\"logfile\":\"\",\"sandbox\":\"/\","
            "\"status\":\"FAILURE\",\"transferSize\":\"0\"}\n");
  // A command without the keys: empty addresses, still whole events.
  EXPECT_EQ(formatter.createFailureEvent(UserCommandMessage(SHOW_FILE_INJECTION_WARNING)).originator, "");
  EXPECT_EQ(formatter.createNoDestinationEvent(UserCommandMessage(SHOW_FILE_INJECTION_WARNING)).session, "");
}

TEST(MessageFormatter, SessionActiveEvent) {
  const SessionMessage active = formatter.createSessionActiveMsg("sess-9", "AES-256-CBC");
  EXPECT_EQ(active.session, "sess-9");
  EXPECT_EQ(active.context, "session-active");
  EXPECT_EQ(active.originator, "tessarin-app");
  EXPECT_EQ(jsonOf(active.content)["app_encryption"], "AES-256-CBC");
  EXPECT_EQ(jsonOf(active.content)["app_api_version"], "1.6");
}

TEST(StringVectorCodec, RoundTripAndWhatIsSkipped) {
  const std::vector<std::string> paths = {"C:\\a b", "", "/\xc3\xa9", "x\ny"};
  EXPECT_EQ(StringVectorDeserializer(StringVectorSerializer(paths).getJsonString()).getVector(), paths);
  EXPECT_EQ(StringVectorSerializer(std::vector<std::string>{}).getJsonString(), "");
  EXPECT_THAT(StringVectorDeserializer::getVector("[\"a\", 1, null, [\"n\"], \"b\"] // c"), ElementsAre("a", "b"));
  for (const char* text : {"", "{}", "null", "\"a\"", "[\"a\"", "not json"})
    EXPECT_THAT(StringVectorDeserializer::getVector(text), IsEmpty()) << text;
}

}  // namespace
