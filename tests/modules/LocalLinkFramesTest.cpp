// The converters of the session, system-status and command frames: what reaches a reader from the
// other side of the local link, good or bad, and what the writers put on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "modules/JsonConverter.h"
#include "tests/support/LineCapture.h"

namespace {

// A parse failure marks the test as failed but does not stop it, so the caller still gets a value.
// Inputs that are meant to be broken JSON therefore go through parseText instead.
Json::Value jsonOf(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Command and CommandText both yield an AgentCommand. The first is given a parsed value, the
// second the raw text, so that comments and broken JSON can be tried as well.
enum class Reader { Session, Status, Command, CommandText };

// One row of the table. The logged text is matched as part of a line, so a row may give only the
// telling piece of the message.
struct FrameCase {
  const char* name;
  Reader reader;
  const char* input;
  bool parses;
  const char* logged;  // a line that must have been logged ("" for none)
};

// Reads the input with the chosen converter; "" when nothing came out, else a digest of the record.
std::string readFrame(const FrameCase& c) {
  // The slash keeps a session or command digest from being empty when the session id is: a command
  // without one gives "begin_session/". A status has no such mark, but an empty status is refused
  // anyway, so "" still means that nothing was read.
  switch (c.reader) {
    case Reader::Session: {
      const auto event = JsonConverter<SessionEvent>().parse(jsonOf(c.input));
      return event ? std::to_string(event->getState()) + "/" + event->getSessionId() : "";
    }
    case Reader::Status: {
      const auto event = JsonConverter<SystemStatusEvent>().parse(jsonOf(c.input));
      return event ? event->getStatus() : "";
    }
    case Reader::Command:
    case Reader::CommandText: {
      const auto command = c.reader == Reader::Command ? JsonConverter<AgentCommand>().parse(jsonOf(c.input))
                                                       : JsonConverter<AgentCommand>().parseText(c.input);
      return command ? command->getCommand() + "/" + command->getSessionId() : "";
    }
  }
  return "";
}

class FrameReadTest : public ::testing::TestWithParam<FrameCase> {
 protected:
  // Limits the three converters' loggers to errors, so that less severe lines do not upset the
  // line counts checked in the test.
  void SetUp() override {
    for (const char* name : {"JsonConverter<SessionEvent>", "JsonConverter<SystemStatusEvent>", "JsonConverter<AgentCommand>"})
      logger::get_logger(name)->set_level(logger::error);
  }
};

TEST_P(FrameReadTest, ReadsOrRefusesWithOneLine) {
  const FrameCase& c = GetParam();
  LineCapture capture;
  const std::string record = readFrame(c);
  EXPECT_EQ(!record.empty(), c.parses) << record;
  if (*c.logged != '\0') {
    EXPECT_TRUE(capture.hasLineContaining(c.logged)) << c.logged;
  }
  // A refused frame may log one line at most, so a reader must stop at the first problem it
  // reports. A frame that was read must log nothing.
  EXPECT_LE(capture.lines().size(), 1u);
  if (c.parses) {
    EXPECT_TRUE(capture.lines().empty());
  }
}

// The rows show which keys each reader insists on. A session needs _sid, while a command may lack
// it; a command needs params to be present, but null or a plain number will do. With both state
// and _sid missing, only _sid is reported. The broken command text is 14 bytes long and ends after
// its comma, so the error lies at byte 14, the end of the input.
const FrameCase kFrames[] = {
    {"SessionBegun", Reader::Session, R"({"type":"session_event","state":"begun","_sid":"abc"})", true, ""},
    {"SessionEnded", Reader::Session, R"({"_sid":"s","state":"ended","type":"session_event"})", true, ""},
    {"SessionUnknownState", Reader::Session, R"({"type":"session_event","state":"paused","_sid":"abc"})", false,
     "cannot to parse SessionEvent: unknown state: paused"},
    {"SessionStateCaseMatters", Reader::Session, R"({"type":"session_event","state":"Begun","_sid":"a"})", false,
     "unknown state: Begun"},
    {"SessionNamesOnlyFirstMissingKey", Reader::Session, R"({"type":"session_event"})", false,
     "Cannot parse \"class SessionEvent\". Missing key: _sid"},
    {"NoType", Reader::Session, R"({"state":"begun","_sid":"a"})", false,
     "Cannot parse \"class SessionEvent\". Missing key: type"},
    {"NotAnObject", Reader::Status, R"(["system_status"])", false,
     "Cannot parse \"class SystemStatusEvent\" because json is not an object"},
    {"OtherType", Reader::Status, R"({"type":"transfer_event","status":"x"})", false, ". Invalid type: transfer_event"},
    {"StatusShutDown", Reader::Status, R"({"type":"system_status","status":"shut_down"})", true, ""},
    {"StatusAnyText", Reader::Status, R"({"type":"system_status","status":"anything"})", true, ""},
    {"StatusEmpty", Reader::Status, R"({"type":"system_status","status":""})", false,
     "cannot to parse SystemStateEvent: unknown state: "},
    {"CommandWithoutSid", Reader::Command, R"({"type":"cmd","cmd":"begin_session","params":{}})", true, ""},
    {"CommandNullParams", Reader::Command, R"({"type":"cmd","cmd":"end_session","params":null,"_sid":"s1"})", true,
     ""},
    {"CommandMissingParams", Reader::Command, R"({"type":"cmd","cmd":"rmtcmd"})", false, ". Missing key: params"},
    {"CommandTextWithComment", Reader::CommandText, "// from the launcher\n{\"type\":\"cmd\",\"cmd\":\"x\",\"params\":1}",
     true, ""},
    {"CommandTextNotJson", Reader::CommandText, "{\"type\":\"cmd\",", false,
     "failed to parse JSON object: 14 bytes, not JSON at byte 14"},
    // A name from the peer with a line break cannot write a log line of its own.
    {"StateWithALineBreak", Reader::Session, "{\"type\":\"session_event\",\"_sid\":\"s\",\"state\":\"a\\nb\"}", false,
     "cannot to parse SessionEvent: unknown state: a\\nb"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Frames, FrameReadTest, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// A member of a kind the JSON library will not convert reaches the caller as its exception (the
// listener's message handler catches it and keeps serving the connection).
TEST(LocalLinkFramesTest, HostileMembersThrowToTheCaller) {
  // The text is valid JSON and has every required key, so it passes those checks. The exception
  // comes from turning an object into a string, which the JSON library refuses for objects and
  // arrays.
  EXPECT_THROW(JsonConverter<AgentCommand>().parseText(R"({"type":"cmd","cmd":{},"params":{}})"), Json::Exception);
  EXPECT_THROW(JsonConverter<SessionEvent>().parse(jsonOf(R"({"type":"session_event","state":[],"_sid":"a"})")),
               Json::Exception);
  EXPECT_THROW(JsonConverter<SystemStatusEvent>().parse(jsonOf(R"({"type":"system_status","status":{}})")),
               Json::Exception);
}

// Writes records and reads them back with the same converter, and checks what a writer does with a
// state it cannot name: it logs the problem, leaves that key out and still fills in the others.
TEST(LocalLinkFramesTest, WritersRoundTripAndLeaveOutWhatHasNoName) {
  LineCapture capture;
  logger::get_logger("JsonConverter<SessionEvent>")->set_level(logger::error);
  logger::get_logger("JsonConverter<SystemStatusEvent>")->set_level(logger::error);

  Json::Value session(Json::objectValue);
  JsonConverter<SessionEvent>().format(SessionEvent(SessionEvent::ENDED, "sid-1"), session);
  EXPECT_EQ(session["type"].asString(), "session_event");
  EXPECT_EQ(session["state"].asString(), "ended");
  const auto back = JsonConverter<SessionEvent>().parse(session);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getState(), SessionEvent::ENDED);
  EXPECT_EQ(back->getSessionId(), "sid-1");

  Json::Value odd(Json::objectValue);
  // The value 7 stands for no named state. The event is also built without a session id, yet _sid
  // must still be written.
  JsonConverter<SessionEvent>().format(SessionEvent(static_cast<SessionEvent::State>(7)), odd);
  EXPECT_FALSE(odd.isMember("state"));
  EXPECT_TRUE(odd.isMember("_sid"));
  EXPECT_TRUE(capture.hasLineContaining("cannot format SessionEvent state: 7"));

  Json::Value status(Json::objectValue);
  JsonConverter<SystemStatusEvent>().format(SystemStatusEvent(""), status);
  EXPECT_EQ(status["type"].asString(), "system_status");
  EXPECT_FALSE(status.isMember("status"));
  EXPECT_TRUE(capture.hasLineContaining("cannot format SystemStatusEvent state: "));
  // Writes into the object left by the failed attempt, which has a type but no status. The second
  // call must add the missing key.
  JsonConverter<SystemStatusEvent>().format(SystemStatusEvent(SystemStatusEvent::SHUT_DOWN), status);
  EXPECT_EQ(JsonConverter<SystemStatusEvent>().parse(status)->getStatus(), "shut_down");

  auto command = std::make_shared<AgentCommand>("begin_session");
  Json::Value frame(Json::objectValue);
  JsonConverter<AgentCommand>().format(command, frame);
  // With no parameter and no session id set, the frame reads as null params and an empty _sid, and
  // the reader must accept it in that form.
  EXPECT_TRUE(frame["params"].isNull());
  EXPECT_EQ(frame["_sid"].asString(), "");
  ASSERT_TRUE(JsonConverter<AgentCommand>().parse(frame));
  command->setParam("session_name", "TessarinUser");
  command->setSessionId("s-9");
  // The frame still holds the values of the first call. Formatting again must replace the null
  // params and the empty _sid, or the checks below would read the old ones.
  JsonConverter<AgentCommand>().format(command, frame);
  const auto read = JsonConverter<AgentCommand>().parse(frame);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->getCommand(), "begin_session");
  EXPECT_EQ(read->getParam("session_name").asString(), "TessarinUser");
  EXPECT_EQ(read->getSessionId(), "s-9");
}

}  // namespace
