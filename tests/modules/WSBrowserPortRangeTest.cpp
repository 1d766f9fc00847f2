/*
 * Feeds JSON settings to WSBrowserPortRange and checks the list of ports that comes out. Each case
 * in the table starts from the same earlier list, applies one setting through one of three entry
 * points and compares the return value, the ports, the stored setting and the log. That tells a
 * refusal which keeps the old list from one which leaves part of the new one. Separate tests cover
 * unreadable text, the size limit, comparing two lists, and the cursor, text form and removal of
 * ports.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include "modules/WSBrowserPortRange.h"
#include "tests/support/LineCapture.h"
#include "tests/support/JsonText.h"

namespace {

using Ports = std::vector<std::uint16_t>;

Json::Value parse(const std::string& text) { return jsonOf(text); }

// The list every case starts from, so that "unchanged" is visible.
const char* const kEarlier = R"({"range": 1, "ports": [40000]})";

// The entry points differ in what they check first. Given {"range": 2}, fromJson() logs that the
// information is incomplete, while setFromJson() refuses it without a line. fromJsonText() also
// parses the text, comments included.
enum class Through { FromJson, SetFromJson, FromJsonText };

struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  Through through;
  const char* setting;
  bool result;
  // Does not follow from `result`. A negative range fails before the old list is dropped, so 40000
  // stays; a bad element fails while the new list is being filled, so what was read before it
  // remains, as with 7000 and 7001.
  Ports ports;         // the list afterwards
  // A refused setting may still be stored: a range of 0 is kept as the setting although the ports
  // stay as they were, whereas a setting without "ports" is not.
  bool settingStored;  // getSetting() is `setting` afterwards (else the earlier one)
  const char* debugLine;  // "" when no debug line is expected
};

class PortRangeCase : public ::testing::TestWithParam<Case> {};

TEST_P(PortRangeCase, ExpandsOrRefuses) {
  const Case& c = GetParam();
  auto log = logger::get_logger("WSBrowserPortRange");
  log->set_level(logger::debug);
  WSBrowserPortRange range;
  ASSERT_TRUE(range.fromJsonText(kEarlier));
  // Capturing starts only after the earlier list is loaded, so that whatever loading logs is not
  // counted against the case.
  LineCapture lines;

  bool result = false;
  switch (c.through) {
    case Through::FromJson: result = range.fromJson(parse(c.setting)); break;
    case Through::SetFromJson: result = range.setFromJson(parse(c.setting)); break;
    case Through::FromJsonText: result = range.fromJsonText(c.setting); break;
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(range.getPorts(), c.ports);
  EXPECT_EQ(range.isEmpty(), c.ports.empty());
  if (c.settingStored)
    EXPECT_EQ(range.getSetting(), parse(c.setting));
  else
    EXPECT_EQ(range.getSetting(), parse(kEarlier));
  // An empty string asks for more than the absence of one text: nothing at all may be logged.
  if (*c.debugLine) {
    EXPECT_TRUE(lines.hasLineContaining(c.debugLine)) << c.debugLine;
  } else {
    // The streamed front() is evaluated only when the check fails, and then there is at least one
    // line to show.
    EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();
  }
}

// Has to match what kEarlier expands to: one port from 40000. Change both together.
const Ports kEarlierPorts{40000};

// The range is the number of ports per start, so 3 from 10700 gives 10700 to 10702. Limits apply
// to each port and not to the start: 1022 with range 3 covers 1022, 1023 and 1024, of which only
// 1024 is kept. From 65530 a range of 10 ends after six ports at 65535, and the next start still
// gets its full ten. A start of 75536 cut to 16 bits would show up as 10000, so its absence proves
// that it is left out.
INSTANTIATE_TEST_SUITE_P(
    Settings, PortRangeCase,
    ::testing::Values(
        Case{"TwoStartPorts", Through::FromJson, R"({"range": 3, "ports": [10700, 10900]})", true,
             {10700, 10701, 10702, 10900, 10901, 10902}, true, ""},
        Case{"OverlapKeepsDuplicates", Through::FromJson, R"({"range": 2, "ports": [10100, 10101]})", true,
             {10100, 10101, 10101, 10102}, true, ""},
        Case{"OtherMembersKept", Through::FromJson,
             R"({"range": 1, "ports": [5000], "serviceurl": "https://x.example"})", true, {5000}, true, ""},
        Case{"RangeZero", Through::FromJson, R"({"range": 0, "ports": [10700]})", false, kEarlierPorts, true, ""},
        Case{"Range65536", Through::FromJson, R"({"range": 65536, "ports": [10700]})", false, kEarlierPorts, true,
             ""},
        Case{"Range65537NotCutTo1", Through::FromJson, R"({"range": 65537, "ports": [10700]})", false,
             kEarlierPorts, true, ""},
        Case{"PortsANumber", Through::FromJson, R"({"range": 2, "ports": 10700})", false, kEarlierPorts, true, ""},
        Case{"PortsAbsentDirect", Through::SetFromJson, R"({"range": 2})", false, kEarlierPorts, false, ""},
        Case{"PortsEmpty", Through::FromJson, R"({"range": 2, "ports": []})", true, {}, true, ""},
        Case{"LastPortDoesNotWrap", Through::FromJson, R"({"range": 2, "ports": [65535]})", true, {65535}, true,
             ""},
        Case{"RangeStopsAtTheTop", Through::FromJson, R"({"range": 10, "ports": [65530, 2000]})", true,
             {65530, 65531, 65532, 65533, 65534, 65535, 2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009},
             true, ""},
        Case{"PrivilegedPortsLeftOut", Through::FromJson, R"({"range": 3, "ports": [80, 1022, 3000]})", true,
             {1024, 3000, 3001, 3002}, true, ""},
        Case{"StartAbove16BitsLeftOut", Through::FromJson, R"({"range": 1, "ports": [75536, 6000]})", true, {6000},
             true, ""},
        Case{"StringAfterValidElements", Through::FromJson, R"({"range": 1, "ports": [7000, 7001, "7002", 7003]})",
             false, {7000, 7001}, true, "Failed to parse websocket configuration: "},
        Case{"NegativeRange", Through::FromJson, R"({"range": -1, "ports": [7000]})", false, kEarlierPorts, true,
             "Failed to parse websocket configuration: "},
        Case{"ObjectElement", Through::FromJson, R"({"range": 1, "ports": [{}]})", false, {}, true,
             "Failed to parse websocket configuration: "},
        Case{"BooleansReadAsNumbers", Through::FromJson, R"({"range": true, "ports": [8000]})", true, {8000}, true,
             ""},
        Case{"WithoutPorts", Through::FromJson, R"({"range": 2})", false, kEarlierPorts, false,
             "Cannot set websocket config: incomplete infomation"},
        Case{"NotAnObject", Through::FromJson, R"([1, 2])", false, kEarlierPorts, false,
             "Cannot set websocket config: incomplete infomation"},
        Case{"TextWithComment", Through::FromJsonText, "{\"range\": 1, // one\n \"ports\": [9000]}", true, {9000},
             true, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The text lacks its closing brackets, so parsing fails before any setting is looked at: the list
// stays empty and the setting null.
TEST(WSBrowserPortRange, InvalidTextRefusedWithoutALine) {
  WSBrowserPortRange range;
  LineCapture lines;
  EXPECT_FALSE(range.fromJsonText("{\"range\": 1, \"ports\": [9000"));
  EXPECT_TRUE(range.isEmpty());
  EXPECT_TRUE(range.getSetting().isNull());
  EXPECT_TRUE(lines.lines().empty());
}

TEST(WSBrowserPortRange, HugeRangesAreCapped) {
  WSBrowserPortRange range;
  // Each start alone could give 1024 to 65535, which is 64512 ports. The limit is reached within
  // the first one, so the last entry is 1024 + kMaxPorts - 1 and the second start adds nothing.
  ASSERT_TRUE(range.fromJsonText(R"({"range": 65535, "ports": [1024, 1024]})"));
  ASSERT_EQ(range.getPorts().size(), WSBrowserPortRange::kMaxPorts);
  EXPECT_EQ(range.getPorts().front(), 1024);
  EXPECT_EQ(range.getPorts().back(), 1024 + WSBrowserPortRange::kMaxPorts - 1);
  range.addPort(50000);  // a full list takes no more
  // Meaningful only while kMaxPorts is at most 48976; a longer run from 1024 would already contain
  // 50000.
  EXPECT_FALSE(range.contains(50000));
}

TEST(WSBrowserPortRange, SamePortsWhateverTheSpelling) {
  auto of = [](const char* text) {
    WSBrowserPortRange range;
    // EXPECT and not ASSERT, because a fatal check needs a function returning void and this lambda
    // returns the range.
    EXPECT_TRUE(range.fromJsonText(text));
    return range;
  };
  // Despite its name, isValid() is true when the two lists differ. Both settings here expand to
  // 5005, 5006, so it is false.
  EXPECT_FALSE(of(R"({"range": 1, "ports": [5005, 5006]})").isValid(of(R"({"range": 2, "ports": [5005]})")));
  // hasSamePorts() ignores the order: 5006, 5005 counts as equal to 5005, 5006.
  EXPECT_TRUE(of(R"({"range": 1, "ports": [5006, 5005]})").hasSamePorts(of(R"({"range": 2, "ports": [5005]})")));
  // A repeated port makes a difference to isValid(): two entries of 5005 are not the same list as
  // one.
  EXPECT_TRUE(of(R"({"range": 1, "ports": [5005, 5005]})").isValid(of(R"({"range": 1, "ports": [5005]})")));
  EXPECT_TRUE(of(R"({"range": 1, "ports": [5005]})").isValid(of(R"({"range": 1, "ports": [5006]})")));
}

TEST(WSBrowserPortRange, CursorListAndText) {
  WSBrowserPortRange range;
  // On an empty list the cursor stays at 0 instead of going below it, and portAt() answers 0 for
  // an index that has no port.
  range.updateCount();
  EXPECT_EQ(range.cursor, 0);
  EXPECT_EQ(range.portAt(0), 0);
  // The count comes first and the start second: four ports, 5000 to 5003. updateCount() then puts
  // the cursor on the last index, 4 - 1 = 3.
  range.addRange(4, 5000);
  range.updateCount();
  EXPECT_EQ(range.cursor, 3);
  EXPECT_EQ(range.portAt(3), 5003);
  EXPECT_EQ(range.portAt(4), 0);
  EXPECT_TRUE(range.contains(5002));
  EXPECT_FALSE(range.contains(5004));

  WSBrowserPortRange two;
  two.addPort(5005);
  two.addPort(5006);
  EXPECT_EQ(two.toJson(), "[5005,5006]\n");
  EXPECT_EQ(WSBrowserPortRange().toJson(), "[]\n");

  WSBrowserPortRange copy = range;  // a plain value
  copy.addPort(6000);
  EXPECT_FALSE(range.contains(6000));
  EXPECT_EQ(copy.cursor, 3);

  // Removing a port takes each of its entries out and starts the walk again; the setting stays.
  WSBrowserPortRange read;
  // Expands to 5000, 5001, 5001, 5002, 7000, 7001, so 5001 is in the list twice and the cursor
  // moves to 5. One removal must take both entries and set the cursor back to 0.
  ASSERT_TRUE(read.fromJsonText(R"({"range": 2, "ports": [5000, 5001, 7000]})"));
  read.updateCount();
  EXPECT_TRUE(read.removePort(5001));
  EXPECT_EQ(read.toJson(), "[5000,5002,7000,7001]\n");
  EXPECT_EQ(read.cursor, 0);
  EXPECT_FALSE(read.removePort(5001));
  // Three is the number of starts in the setting as it was read, not of the ports left in the
  // list.
  EXPECT_EQ(read.getSetting()["ports"].size(), 3u);
}

}  // namespace
