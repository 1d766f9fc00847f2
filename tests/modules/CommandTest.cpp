/*
 * Checks how command envelopes are read from and written to JSON text, and how a parameter object
 * behaves before and after its first value. The fixture captures the lines of the "Command"
 * logger, so a case can check both the fields that came out and what was logged on the way. Some
 * tests start from text and read it through a request and a response; others build an object
 * through its setters and compare the text it writes, or feed that text back in. The last test
 * covers AgentCommand, which needs no log capture and so does without the fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "modules/AgentCommand.h"
#include "modules/Command.h"
#include "tests/support/LineCapture.h"

namespace {

class CommandTest : public ::testing::Test {
 protected:
  // Trace lets every level through, so a table row that expects no line at all really demands
  // silence, not just the absence of errors.
  CommandTest() { logger::get_logger("Command")->set_level(logger::trace); }
  LineCapture capture;
};

struct EnvelopeCase {
  const char* text;
  const char* id;
  const char* name;
  const char* payload;
  const char* session;
  const char* status;    // of a response read from the text
  const char* logLine;   // a line that must be logged, or nullptr for none at all
};

TEST_F(CommandTest, ReadsEnvelopesAsTheTableSays) {
  // A numeric cmdid aborts the whole read, so the valid name and payload beside it come out empty
  // too, while booleans are turned into text. A numeric status fails later and keeps the id. An
  // object without a status reads as "ok", but a bare null reads as "error" without a log line.
  // Text that starts out as no JSON is logged only by its size and position.
  const EnvelopeCase cases[] = {
      {"null", "", "", "", "", "error", nullptr},
      {R"({"cmdid":"1","cmdname":"shutdown","payload":"p","sessname":"TessarinUser"})", "1", "shutdown", "p",
       "TessarinUser", "ok", nullptr},
      {R"({"cmdid":"1","status":"timeout"})", "1", "", "", "", "timeout", nullptr},
      {R"({"cmdid":7,"cmdname":"shutdown","payload":"p"})", "", "", "", "", "error",
       "Exception thrown while parsing command \"{\"cmdid\":7,\"cmdname\":\"shutdown\",\"payload\":\"p\"}\". Error: "},
      {R"({"cmdid":"2","cmdname":true,"payload":false,"sessname":null})", "2", "true", "false", "", "ok", nullptr},
      {"", "", "", "", "", "error", "Failed to parse command (0 bytes, not JSON at byte 0)"},
      {"[1,2]", "", "", "", "", "error", "Failed to parse command \"[1,2]\""},
      {"not json", "", "", "", "", "error", "Failed to parse command (8 bytes, not JSON at byte 0)"},
      {R"({"cmdid":"3","status":5})", "3", "", "", "", "error", "Exception thrown while setting command status "},
      {"// a comment\n{\"cmdid\":\"4\"}", "4", "", "", "", "ok", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Lines of an earlier row must not satisfy or break this one. The request and the response
    // below share one capture, so the expected line may come from either read, and a nullptr row
    // requires both to be silent.
    capture.clear();
    CommandRequest request(c.text);
    EXPECT_EQ(request.getCommandId(), c.id);
    EXPECT_EQ(request.getCommandName(), c.name);
    EXPECT_EQ(request.getPayload(), c.payload);
    EXPECT_EQ(request.getSessionName(), c.session);
    CommandResponse response{std::string(c.text)};
    EXPECT_EQ(response.getStatus(), c.status);
    EXPECT_EQ(response.getCommandId(), c.id);
    // GoogleTest evaluates the streamed message only on failure, so front() here is reached only
    // when a line exists. The other branch can fail with nothing captured and therefore checks for
    // that itself.
    if (c.logLine == nullptr)
      EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    else
      EXPECT_TRUE(capture.hasLineContaining(c.logLine)) << (capture.lines().empty() ? "" : capture.lines().front());
  }
}

TEST_F(CommandTest, ParseErrorsLogTheTextMasked) {
  // The password sits in JSON that is itself a string inside the envelope, so masking has to see
  // through the escaped quotes. Each check for a hidden value follows one that the line was
  // logged, as an empty log would hide it as well.
  CommandRequest request(R"({"cmdid":1,"payload":"{\"transferConfig\":{\"password\":\"hunter2\"}}"})");
  EXPECT_TRUE(capture.hasLineContaining("Exception thrown while parsing command"));
  EXPECT_FALSE(capture.hasLineContaining("hunter2"));
  CommandRequest broken(R"({"token":"abc123", )");
  EXPECT_TRUE(capture.hasLineContaining("Failed to parse command"));
  EXPECT_FALSE(capture.hasLineContaining("abc123"));
}

TEST_F(CommandTest, WritesTheStyledTextWithSortedKeysAndALineFeed) {
  CommandRequest request;
  request.setCommandName("create_transfer");
  request.setPayload("{\"a\":1}");
  request.setSessionName("TessarinUser");
  // The id is generated, so the expected text takes it from the request. The payload stays an
  // escaped string and is not unfolded into a nested object.
  EXPECT_EQ(request.toJson(), "{\n   \"cmdid\" : \"" + request.getCommandId() +
                                  "\",\n   \"cmdname\" : \"create_transfer\",\n   \"payload\" : \"{\\\"a\\\":1}\",\n"
                                  "   \"sessname\" : \"TessarinUser\"\n}\n");
  CommandResponse response;
  EXPECT_EQ(response.toJson(),
            "{\n   \"cmdid\" : \"\",\n   \"cmdname\" : \"\",\n   \"payload\" : \"\",\n   \"sessname\" : \"\",\n"
            "   \"status\" : \"error\"\n}\n");
}

TEST_F(CommandTest, KeepsExtraMembersAndRoundTrips) {
  CommandRequest request(R"({"cmdid":"9","cmdname":"start_transfer","extra":{"n":1},"payload":"x"})");
  const std::string text = request.toJson();
  EXPECT_NE(text.find("\"extra\" : {"), std::string::npos);
  CommandRequest again(text);
  EXPECT_EQ(again.getCommandId(), "9");
  EXPECT_EQ(again.getCommandName(), "start_transfer");
  EXPECT_EQ(again.getPayload(), "x");
  // Compared with the first output and not with the literal, which is compact while the output is
  // indented.
  EXPECT_EQ(again.toJson(), text);
}

TEST_F(CommandTest, ResponseForARequestCopiesItsIdentity) {
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName("cancel_transfer");
  request->setPayload("payload");
  request->setSessionName("TessarinWatchdog");
  CommandResponse response(request);
  EXPECT_EQ(response.getCommandId(), request->getCommandId());
  EXPECT_EQ(response.getCommandName(), "cancel_transfer");
  EXPECT_EQ(response.getSessionName(), "TessarinWatchdog");
  // The payload is left behind on purpose of the contract: only id, name and session carry over,
  // and the status reads "error" until something sets it.
  EXPECT_EQ(response.getPayload(), "");
  EXPECT_EQ(response.getStatus(), "error");
  EXPECT_EQ(response.messageType(), "rmtresp");
  EXPECT_EQ(request->messageType(), "rmtcmd");
}

TEST_F(CommandTest, NewRequestsHaveDistinctUuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = CommandRequest().getCommandId();
    // 32 hex digits and four hyphens make 36 characters. Index 14 is the version digit, after 8 +
    // 1 + 4 + 1 characters. The size is asserted first so that the index is in range.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(AgentCommandTest, ParamsStayNullUntilSet) {
  AgentCommand command("rmtcmd");
  EXPECT_TRUE(command.getParam("payload").isNull());
  // Reading an absent parameter must not create it: the parameters are still null after the
  // getParam above, and only setParam turns them into an object.
  EXPECT_TRUE(command.getParams().isNull());
  command.setParam("payload", "text");
  Json::Value expected(Json::objectValue);
  expected["payload"] = "text";
  EXPECT_EQ(command.getParams(), expected);
  EXPECT_EQ(command.getParam("payload").asString(), "text");
  EXPECT_TRUE(command.getSessionId().empty());
  AgentCommand fromFrame("begin_session", Json::Value("not an object"));
  EXPECT_TRUE(fromFrame.getParam("session_name").isNull());
}

}  // namespace
