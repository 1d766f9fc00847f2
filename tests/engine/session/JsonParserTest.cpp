/*
 * Feeds texts to a push parser one character at a time and checks the events it reports, the texts
 * it refuses and its error codes. The run helper gives the parser a callback that writes events
 * into a Recorder, stops at the first refused character, and asks json_parser_done only when all
 * characters were taken. Most checks compare the resulting Outcome; the test on failed parsers
 * drives the parser directly, because it has to go on after a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/session/json_parser.h"

namespace {

// Records every event as a short text: "[" "]" "{" "}" "i:N" "f:N" "t:TEXT" "s:TEXT" "k:TEXT" "null"...
struct Recorder {
  std::string events;
  int refuse_at = -1;  // refuse the event with this index
  int seen = 0;

  static int callback(void* context, int32_t type, const json_parser_value* v) {
    auto* self = static_cast<Recorder*>(context);
    // The index is compared before it is raised, so refuse_at 0 hits the first event and the
    // default -1 matches none. A refused event is not recorded.
    if (self->seen++ == self->refuse_at) return 0;
    std::string& e = self->events;
    if (!e.empty()) e += ' ';
    switch (type) {
      case JSON_EVENT_ARRAY_BEGIN: e += '['; break;
      case JSON_EVENT_ARRAY_END: e += ']'; break;
      case JSON_EVENT_OBJECT_BEGIN: e += '{'; break;
      case JSON_EVENT_OBJECT_END: e += '}'; break;
      case JSON_EVENT_INTEGER: e += "i:" + std::to_string(v->integer); break;
      case JSON_EVENT_FLOAT:
        // With floats_by_text on, the number arrives as its source text, so 1.50 keeps its zero;
        // otherwise std::to_string prints six decimals.
        e += v->text != nullptr ? "t:" + std::string(v->text, v->length) : "f:" + std::to_string(v->number);
        break;
      case JSON_EVENT_NULL: e += "null"; break;
      case JSON_EVENT_TRUE: e += "true"; break;
      case JSON_EVENT_FALSE: e += "false"; break;
      case JSON_EVENT_STRING: e += "s:" + std::string(v->text, v->length); break;
      case JSON_EVENT_KEY: e += "k:" + std::string(v->text, v->length); break;
      default: e += '?'; break;
    }
    return 1;
  }
};

struct Outcome {
  int accepted;  // 1 when every character was taken and the text is complete
  int32_t error;
  std::string events;
};

Outcome run(const std::string& text, int32_t depth = 127, int floats_by_text = 0, int refuse_at = -1) {
  Recorder recorder;
  recorder.refuse_at = refuse_at;
  json_parser_config config;
  json_parser_config_init(&config);
  config.callback = Recorder::callback;
  config.callback_context = &recorder;
  config.depth = depth;
  config.floats_by_text = floats_by_text;
  json_parser* parser = json_parser_new(&config);
  EXPECT_NE(parser, nullptr);
  int ok = 1;
  // Read as unsigned char, since a byte above 0x7f could otherwise become a negative number, which
  // the parser refuses as invalid.
  for (unsigned char c : text) {
    if (!json_parser_char(parser, c)) {
      ok = 0;
      break;
    }
  }
  if (ok) ok = json_parser_done(parser);
  // The error has to be read before the parser is freed.
  Outcome r{ok, json_parser_error(parser), recorder.events};
  json_parser_free(parser);
  return r;
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(JsonParser, EventsInDocumentOrder) {
  const Outcome r = run("{\"a\":[1,-2.5,true,false,null,\"x\"],\"b\":{},\"c\":[]}");
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(r.events, "{ k:a [ i:1 f:-2.500000 true false null s:x ] k:b { } k:c [ ] }");
  EXPECT_EQ(run("[1.50,2e3,12345678901]", 127, 1).events, "[ t:1.50 t:2e3 t:12345678901 ]");
  // This integer does not fit 32 bits and is reported as a float.
  EXPECT_EQ(run("[12345678901]").events, "[ f:12345678901.000000 ]");
}

TEST(JsonParser, RefusedEventFailsWithoutErrorCode) {
  // Refuses in turn the two array openings, the 1 and the inner closing. The error code stays
  // none, which tells a refusal by the callback from a malformed text.
  for (int at = 0; at < 4; ++at) {
    const Outcome r = run("[[1],\"s\"]", 127, 0, at);
    EXPECT_EQ(r.accepted, 0) << at;
    EXPECT_EQ(r.error, JSON_ERROR_NONE) << at;
  }
}

TEST(JsonParser, FailedParserStaysFailed) {
  json_parser* parser = json_parser_new(nullptr);
  ASSERT_NE(parser, nullptr);
  for (char c : std::string("[1]")) ASSERT_EQ(json_parser_char(parser, c), 1);
  EXPECT_EQ(json_parser_char(parser, ','), 0);
  EXPECT_EQ(json_parser_done(parser), 0);  // not complete after a failure, though the root had closed
  EXPECT_EQ(json_parser_char(parser, ' '), 0);
  json_parser_free(parser);

  parser = json_parser_new(nullptr);
  EXPECT_EQ(json_parser_char(parser, -5), 0);
  EXPECT_EQ(json_parser_error(parser), JSON_ERROR_INVALID_CHAR);
  json_parser_free(parser);
}

TEST(JsonParser, StackSizesAroundTheBuiltInStack) {
  // The stack holds one entry per level plus the bottom one: a limit of 127 fits the built-in stack
  // exactly, 128 and beyond need a larger one.
  for (int32_t depth : {1, 127, 128, 129, 300}) {
    EXPECT_EQ(run(nested(depth), depth).accepted, 1) << depth;
    // One level more must fail, for example 128 brackets at a limit of 127.
    const Outcome deeper = run(nested(depth + 1), depth);
    EXPECT_EQ(deeper.accepted, 0) << depth;
    EXPECT_EQ(deeper.error, JSON_ERROR_NESTING_DEPTH) << depth;
  }
  EXPECT_EQ(run(nested(1), 0).accepted, 1);  // 0 counts as 1
  EXPECT_EQ(run(nested(2), 0).error, JSON_ERROR_NESTING_DEPTH);
  EXPECT_EQ(run(nested(5000), -1).accepted, 1);  // unlimited: the stack grows
}
