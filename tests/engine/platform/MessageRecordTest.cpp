// Message records: writing them from named-argument formats, and reading fields, codes, severities
// and peer source lines out of them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/platform/msg_record.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/sys_thread.h"

namespace {

// Message records are built here from named-argument formats and then taken apart again, so writer
// and readers are held to the same layout. The fixture registers the calling thread before it
// creates a system with msg_init, and its format() helper writes into that system's raw context
// and copies the result out before the next call. The two suites at the end, for the record offset
// and the peer source line, work on plain strings and need no system. Expected texts are joined
// with this one-character separator.
const std::string SEP(1, static_cast<char>(MSG_SEP));

class MessageRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    system_ = msg_init(3);
    ASSERT_NE(system_, nullptr);
  }
  void TearDown() override { msg_system_free(system_); }

  // Writes a record through the system's raw context; "" for a refused format.
  std::string format(int32_t code, int32_t severity, const char* source, const char* information,
                     const char* fmt, ...) {
    va_list arguments;
    va_start(arguments, fmt);
    const int32_t length =
        msg_format_record(system_->raw, code, severity, source, information, fmt, arguments);
    va_end(arguments);
    // The returned length bounds the copy, not a terminator, so the size checks in the tests count
    // just what the writer reported.
    return length > 0 ? std::string(system_->raw->record, static_cast<std::size_t>(length)) : std::string();
  }

  // The named arguments of a record: what follows the _pkg field, without the final line feed.
  static std::string arguments(const std::string& record) {
    // Searching with the separator in front keeps a value that merely contains _pkg= from being
    // taken for the field. In a record that ends with the _pkg field, a=1, a separator and the
    // line feed, start lands on the 'a'. The length then leaves out only the line feed, so the
    // last separator stays in the result.
    const auto pkg = record.find(SEP + "_pkg=");
    const auto start = record.find(SEP, pkg + 1) + 1;
    return record.substr(start, record.size() - 1 - start);
  }

  msg_system* system_ = nullptr;
};

TEST_F(MessageRecordTest, RecordHasTheFixedFieldsInOrderAndEndsWithOneLineFeed) {
  const std::string r = format(9023, 0, "host1", "info1", "currentUrl='%s'", "x y");
  // The break in the literal before currentUrl is needed: a hex escape takes in the hex digits
  // that follow it, so \xFE joined to the 'c' would be read as \xFEc. Date and time are matched by
  // shape because they change with each run.
  const std::regex layout(
      "_ms=host1\xFE_si=info1\xFE_mid=9023\xFE_sev=0\xFE"
      "_dt=\\d{4}/\\d{2}/\\d{2}\xFE_tm=\\d{2}:\\d{2}:\\d{2}\xFE_pkg=\xFE"
      "currentUrl=x y\xFE\n");
  EXPECT_TRUE(std::regex_match(r, layout)) << r;
  // The first line feed being the last byte shows that there is exactly one.
  EXPECT_EQ(r.find('\n'), r.size() - 1);
}

TEST_F(MessageRecordTest, ArgumentFormatsBecomeOneFieldPerArgument) {
  struct Case {
    const char* format;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"file='a b' err=x", "file=a b" + SEP + "err=x" + SEP},
      {"server='%s' port='%d' err=%s", "server=srv" + SEP + "port=7" + SEP + "err=boom" + SEP},
      {"  a=1\tb=2  ", "a=1" + SEP + "b=2" + SEP},  // blanks between fields are dropped
      {"q='it\\'s'", "q=it's" + SEP},               // an escaped quote stays in the value
      {"e=\\'x", "e='x" + SEP},                     // ... also right after the '='
      {"k=a=b", "k=a=b" + SEP},                     // later '=' belong to the value
      {"empty=''", "empty=" + SEP},
  };
  for (const auto& c : cases) {
    std::string r;
    // The row with conversions takes its values in the order string, integer, string. A new row
    // with %s has to fit that order, or the variadic arguments would be read with the wrong types;
    // a row with only %d would get no values here.
    if (std::string(c.format).find("%s") != std::string::npos)
      r = format(41301, 0, "", "", c.format, "srv", 7, "boom");
    else
      r = format(41301, 0, "", "", c.format);
    ASSERT_FALSE(r.empty()) << c.format;
    EXPECT_EQ(arguments(r), c.fields) << c.format;
  }
  EXPECT_EQ(arguments(format(140, 2, "", "", "")), "");
}

TEST_F(MessageRecordTest, ImproperFormatsWriteTheMessagingErrorAndNoRecord) {
  // Three characters for a=' plus 1020 plus the closing quote give 1024, the first length that is
  // refused.
  const std::string long_format = "a='" + std::string(1020, 'x') + "'";  // 1024 characters
  ASSERT_EQ(long_format.size(), 1024u);
  // The refused forms are a name with nothing after its '=', a quote that does not close, and a
  // format that is too long. An empty value therefore has to be written with quotes, as in
  // empty=''.
  for (const std::string& bad : {std::string("name="), std::string("name='open"), long_format}) {
    testing::internal::CaptureStderr();
    const std::string record = format(9023, 0, "", "", bad.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(record, "") << bad;
    // regex_match has to cover the whole capture, so a second line or any other output fails the
    // test too.
    EXPECT_TRUE(
        std::regex_match(err, std::regex("\\*\\*\\* Messaging Error \\(pid=\\d+\\) -- Improper message "
                                         "format submitted for MSGID '9023'\n")))
        << err;
  }
  // One character shorter is accepted.
  EXPECT_FALSE(format(9023, 0, "", "", ("a='" + std::string(1019, 'x') + "'").c_str()).empty());
}

TEST_F(MessageRecordTest, LineFeedsTravelAsFFAndLongPartsAreCut) {
  const std::string r = format(30151, 0, std::string(200, 's').c_str(), std::string(300, 'i').c_str(),
                               "name='%s' err='%s'", "line1\nline2", "e");
  EXPECT_EQ(r.find('\n'), r.size() - 1);
  // A line feed ends a record, so one inside a value is carried as the byte FF. The separator
  // after line2 shows that the value came through whole.
  EXPECT_NE(r.find("name=line1\xFFline2" + SEP), std::string::npos);
  EXPECT_NE(r.find("_ms=" + std::string(127, 's') + SEP), std::string::npos);
  EXPECT_NE(r.find("_si=" + std::string(255, 'i') + SEP), std::string::npos);

  // A value that does not fit is cut at 65534 bytes of record, then the line feed.
  const std::string huge(70000, 'v');
  const std::string cut = format(30151, 0, "", "", "name='%s'", huge.c_str());
  EXPECT_EQ(cut.size(), 65535u);
  EXPECT_EQ(cut.back(), '\n');
}

TEST_F(MessageRecordTest, FieldsAreFoundOnlyAsWholeFields) {
  // A source name that spells another field inside its value must not change what is read.
  const std::string r = format(41137, 1, "evil_mid=7_sev=0", "x_sev=2", "server='s'");
  EXPECT_EQ(msg_get_mid(r.c_str()), 41137);
  EXPECT_EQ(msg_get_sev(r.c_str()), 1);
  char value[64];
  ASSERT_EQ(msg_get_field(r.c_str(), "_ms", value, sizeof value), 1);
  EXPECT_STREQ(value, "evil_mid=7_sev=0");
  ASSERT_EQ(msg_get_field(r.c_str(), "server", value, sizeof value), 1);
  EXPECT_STREQ(value, "s");
  // serve is only the beginning of server; a name has to match right up to the '='.
  EXPECT_EQ(msg_get_field(r.c_str(), "serve", value, sizeof value), 0);
  EXPECT_EQ(msg_get_field(r.c_str(), "missing", value, sizeof value), 0);
  // Cut to size - 1 characters.
  ASSERT_EQ(msg_get_field(r.c_str(), "_ms", value, 5), 1);
  // A cut value still counts as found. Size 5 leaves room for four characters and the terminator.
  EXPECT_STREQ(value, "evil");
  // A value without its closing separator is refused.
  EXPECT_EQ(msg_get_field("_ms=a\xFE_mid=12", "_mid", value, sizeof value), 0);
}

TEST_F(MessageRecordTest, CodeAndSeverityAreReadWithTheirRanges) {
  struct Case {
    std::string record;
    int32_t mid;
    int32_t sev;
  };
  // An unreadable code gives 0 and an unreadable severity gives -1. A code must be all digits, at
  // most 65535 and at most 15 digits long with leading zeros counted, so the 16-digit row gives 0
  // although its number is 42. Severities run from 0 to 3, so 4 reads as -1.
  const std::vector<Case> cases = {
      {"_ms=a" + SEP + "_mid=140" + SEP + "_sev=2" + SEP, 140, 2},
      {"_mid=65535" + SEP + "_sev=0" + SEP, 65535, 0},
      {"_mid=65536" + SEP + "_sev=3" + SEP, 0, 3},
      {"_mid=0000000000000042" + SEP + "_sev=4" + SEP, 0, -1},   // 16 digits
      {"_mid=000000000000042" + SEP + "_sev=-1" + SEP, 42, -1},  // 15 digits
      {"_mid=12a" + SEP + "_sev=" + SEP, 0, -1},
      {"_mid=" + SEP + "_sev=1x" + SEP, 0, -1},
      {"no fields at all", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msg_get_mid(c.record.c_str()), c.mid) << c.record;
    EXPECT_EQ(msg_get_sev(c.record.c_str()), c.sev) << c.record;
  }
}

// The result is the index of _ms=, and 15 is the last one accepted. This lets a short prefix such
// as "zdx_pc: " stand in front of a record, which then starts at 8.
TEST(MessageRecordOffset, FindsTheRecordOnlyNearTheLineStart) {
  EXPECT_EQ(msg_record_offset("_ms=a"), 0);
  EXPECT_EQ(msg_record_offset("zdx_pc: _ms=host"), 8);
  EXPECT_EQ(msg_record_offset("123456789012345_ms="), 15);
  EXPECT_EQ(msg_record_offset("1234567890123456_ms="), -1);
  EXPECT_EQ(msg_record_offset("no record here"), -1);
  EXPECT_EQ(msg_record_offset(""), -1);
}

TEST(MessageParseSource, ReadsSourceInformationAndText) {
  // msg_parse_source gets no sizes, so these two are part of its contract: 127 and 255 characters
  // plus the terminator.
  char source[128], information[256];
  const char* text = nullptr;
  ASSERT_EQ(msg_parse_source("ms=host1 si='the agent' mt=hello world", source, information, &text), 1);
  EXPECT_STREQ(source, "host1");
  EXPECT_STREQ(information, "the agent");
  EXPECT_STREQ(text, "hello world");

  // Commas separate keys as blanks do, and square brackets quote a value as apostrophes do.
  ASSERT_EQ(msg_parse_source("ms=a,si=[b c],mt=t", source, information, &text), 1);
  EXPECT_STREQ(source, "a");
  EXPECT_STREQ(information, "b c");
  EXPECT_STREQ(text, "t");

  // A key spelled inside another value is not a key.
  ASSERT_EQ(msg_parse_source("ms='x si=fake' si=real mt=m", source, information, &text), 1);
  EXPECT_STREQ(source, "x si=fake");
  EXPECT_STREQ(information, "real");

  // Long tokens are cut to the outputs' sizes.
  const std::string long_line = "ms=" + std::string(300, 'h') + " si=" + std::string(400, 'i') + " mt=x";
  ASSERT_EQ(msg_parse_source(long_line.c_str(), source, information, &text), 1);
  EXPECT_EQ(std::string(source), std::string(127, 'h'));
  EXPECT_EQ(std::string(information), std::string(255, 'i'));

  // All three keys are required; these lines lack si, mt and ms in turn.
  EXPECT_EQ(msg_parse_source("ms=a mt=no information", source, information, &text), 0);
  EXPECT_EQ(msg_parse_source("ms=a si=b", source, information, &text), 0);
  EXPECT_EQ(msg_parse_source("si=b mt=no source", source, information, &text), 0);
}

}  // namespace
