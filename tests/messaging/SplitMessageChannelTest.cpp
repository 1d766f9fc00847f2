/*
 * Checks how a message is cut into parts of bounded byte length and how parts become a whole
 * message again, each half alone and then both as a round trip. Cutting runs through
 * split_message_channel over a recording TestChannel. Joining runs mostly through a
 * message_assembler inside the Assembly helper, whose clock and byte budget the tests control. A
 * part is held under its message id and charged to the budget until its set is delivered, dropped
 * or destroyed with its assembler. The order of the add calls matters throughout, since age, count
 * and budget limits take effect when a part arrives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/MessageAssembler.h"
#include "messaging/SplitMessageChannel.h"
#include "platform/Utf16Codec.h"
#include "tests/messaging/TestChannel.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"

using messaging::assembly_budget;
using messaging::assembly_settings;
using messaging::message;
using messaging::message_assembler;
using messaging::multipart_message;
using messaging::split_message_channel;

namespace {

// The cutting test compares these four header fields on each piece, so a value changed here must
// be changed there too.
message header(const std::string& content) {
  message m;
  m.originator = "tessarin-app";
  m.messageid = "id-1";
  m.type = "event";
  m.context = "cte_plugin_transferProgress";
  m.content = content;
  return m;
}

std::vector<multipart_message> splitWith(std::uint32_t max, const message& m) {
  return split_message_channel(std::make_shared<TestChannel>(), max).split(m);
}

// The number and the total are signed and passed on unchecked, so that tests can build parts no
// sender would make, such as number -5 or total 10001.
multipart_message part(const std::string& id, std::int32_t number, std::int32_t total, const std::string& content) {
  multipart_message p;
  p.messageid = id;
  p.currentpart = number;
  p.totalparts = total;
  p.content = content;
  p.context = "upload";
  return p;
}

// An assembler with a test clock and a budget of its own, and what it delivered.
struct Assembly {
  // The clock lambda reads `now` through `this`, so a test moves time by adding to `now`, and an
  // Assembly must stay where it was built. `budget` is declared before `assembler` because members
  // are initialised in declaration order and the assembler is given the budget.
  explicit Assembly(std::size_t budgetBytes = assembly_budget::DEFAULT_LIMIT)
      : budget(std::make_shared<assembly_budget>(budgetBytes)),
        assembler(assembly_settings{[this] { return now; }, budget}) {
    logger::get_logger("message_assembler")->set_level(logger::warning);
  }
  void add(const multipart_message& p) {
    // Id and content go into one string, so a single vector comparison checks what was delivered,
    // how often and in which order.
    assembler.add_part(p, [this](message& whole) { delivered.push_back(whole.messageid + "=" + whole.content); });
  }
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<assembly_budget> budget;
  message_assembler assembler;
  std::vector<std::string> delivered;
};

// Returns well-formed UTF-8 of `characters` code points, each from one of five equally likely
// ranges, so that one- to four-byte characters mix. The ranges leave out 0xD800 to 0xDFFF, the
// surrogates, which have no UTF-8 form of their own.
std::string randomUtf8(std::mt19937& random, std::size_t characters) {
  static const std::uint32_t ranges[][2] = {{0x20, 0x7E}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  std::u16string text;
  for (std::size_t i = 0; i < characters; ++i) {
    const auto& range = ranges[random() % 5];
    // The + 1 makes the upper bound reachable: 0x20 to 0x7E has 95 values, so the remainder runs
    // from 0 to 94.
    const std::uint32_t c = range[0] + random() % (range[1] - range[0] + 1);
    if (c < 0x10000) {
      text += static_cast<char16_t>(c);
    } else {
      // Code points above 0xFFFF need a surrogate pair. For 0x1F600 the offset is 0xF600: its
      // upper bits give 0x3D and so 0xD83D, its lower ten bits give 0x200 and so 0xDE00.
      text += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      text += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return platform::utf16ToUtf8(text);
}

}  // namespace

TEST(SplitMessageChannel, CutsContentIntoPartsOfAtMostTheMaximum) {
  const std::string ten = "abcdefghij";
  // A cut that would fall inside a character moves back to its start: "abc" and a two-byte
  // character are 5 bytes, so a maximum of 4 cuts after 3. Where moving back would leave nothing,
  // the cut stays at the maximum. Maxima below 4 act as 4, the longest UTF-8 character. Content
  // exactly as long as the maximum still takes the cut path and is renumbered 1 of 1.
  const struct {
    const char* name;
    std::uint32_t max;
    std::string content;
    std::vector<std::string> pieces;  // empty: one part, header unchanged
  } cases[] = {
      {"all bits set", 0xFFFFFFFFu, std::string(100000, 'x'), {}},
      {"maximum 0", 0, ten, {"abcd", "efgh", "ij"}},
      {"maximum 3", 3, ten, {"abcd", "efgh", "ij"}},
      {"empty content", 4, "", {}},
      {"ten ASCII bytes", 4, ten, {"abcd", "efgh", "ij"}},
      {"shorter than the maximum", 11, ten, {}},
      {"exactly the maximum", 10, ten, {ten}},
      {"two-byte character kept whole", 4, "abc\xc3\xa9", {"abc", "\xc3\xa9"}},
      {"three-byte character kept whole", 4, "ab\xe2\x82\xac", {"ab", "\xe2\x82\xac"}},
      {"four-byte character fills a part", 4, "\xf0\x9f\x98\x80x", {"\xf0\x9f\x98\x80", "x"}},
      {"never an empty part", 4, "\xf0\x9f\x98\x80\x80", {"\xf0\x9f\x98\x80", "\x80"}},
      {"broken text cut at the maximum", 4, "\x80\x80\x80\x80\x80", {"\x80\x80\x80\x80", "\x80"}},
  };
  for (const auto& c : cases) {
    message m = header(c.content);
    m.currentpart = 5;  // a header that the cut path replaces and the short path keeps
    m.totalparts = 9;
    const auto parts = splitWith(c.max, m);
    if (c.pieces.empty()) {
      ASSERT_EQ(parts.size(), 1u) << c.name;
      EXPECT_EQ(parts[0].content, c.content) << c.name;
      EXPECT_EQ(parts[0].currentpart, 5) << c.name;
      EXPECT_EQ(parts[0].totalparts, 9) << c.name;
      continue;
    }
    // The loop below indexes both vectors, so a wrong count has to end the test here.
    ASSERT_EQ(parts.size(), c.pieces.size()) << c.name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].content, c.pieces[i]) << c.name << " part " << i;
      EXPECT_EQ(parts[i].currentpart, static_cast<int>(i + 1)) << c.name;
      EXPECT_EQ(parts[i].totalparts, static_cast<int>(parts.size())) << c.name;
      EXPECT_EQ(parts[i].messageid, "id-1") << c.name;
      EXPECT_EQ(parts[i].originator, "tessarin-app") << c.name;
      EXPECT_EQ(parts[i].type, "event") << c.name;
      EXPECT_EQ(parts[i].context, "cte_plugin_transferProgress") << c.name;
    }
  }
}

TEST(SplitMessageChannel, PublishSendsEachPartInOrderInThePartForm) {
  auto bottom = std::make_shared<TestChannel>();
  split_message_channel split(bottom, 4);
  // The content has 7 bytes, so it goes out as 4 and 3. Neither piece is JSON by itself, which is
  // why each travels as a string. The sent texts are read without waiting, so publish must have
  // passed both parts down before it returns.
  split.publish(header("{\"a\":1}"));
  const auto sent = bottom->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(jsonOf(sent[0])["content"].asString(), "{\"a\"");
  EXPECT_EQ(jsonOf(sent[0])["currentpart"].asInt(), 1);
  EXPECT_EQ(jsonOf(sent[1])["content"].asString(), ":1}");
  EXPECT_EQ(jsonOf(sent[1])["totalparts"].asInt(), 2);
}

TEST(SplitMessageChannel, ReceivedPartsAreJoinedAndDeliveredOnceAsAWholeMessage) {
  // Through a stack: the far side sends a message cut into parts, out of order.
  auto bottom = std::make_shared<TestChannel>();
  split_message_channel split(bottom, 4);
  std::vector<message> whole;
  split.subscribe("upload", [&](message& m) { whole.push_back(m); });
  // Each part's content is its own number, so "123" proves sorting by part number, not by arrival.
  // Number 2 comes last and therefore supplies the header.
  for (int number : {3, 1, 2}) {
    multipart_message p = part("m", number, 3, std::string(1, static_cast<char>('0' + number)));
    p.originator = "from part " + std::to_string(number);
    bottom->receive(p);
  }
  // The listener runs from the channel's queue, so `whole` may be read only after the queue has
  // drained.
  ASSERT_TRUE(bottom->drain());
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].content, "123");
  EXPECT_EQ(whole[0].originator, "from part 2");  // the header of the part that completed it
  EXPECT_EQ(whole[0].currentpart, 2);
  EXPECT_EQ(whole[0].totalparts, 3);
}

TEST(MessageAssembler, DropsDuplicatesAndDeliversRepeatedWholeMessagesAgain) {
  Assembly a;
  a.add(part("m", 1, 3, "a"));
  a.add(part("m", 2, 3, "b"));
  a.add(part("m", 2, 3, "B"));  // a second copy while pending: dropped
  a.add(part("m", 3, 3, "c"));
  a.add(part("m", 2, 3, "b"));  // after delivery: a new set, which never completes
  a.add(part("single", 1, 1, "x"));
  a.add(part("single", 1, 1, "x"));
  // A set is complete when it holds as many different numbers as the total says, whatever those
  // numbers are: 9 and -5 make two of two.
  a.add(part("gaps", 9, 2, "second"));
  a.add(part("gaps", -5, 2, "first"));  // numbers compare as unsigned: 9 before 4294967291
  EXPECT_EQ(a.delivered, (std::vector<std::string>{"m=abc", "single=x", "single=x", "gaps=secondfirst"}));
  EXPECT_EQ(a.assembler.pending_count(), 1u);

  // A listener that throws leaves no completed set behind: the same message is delivered again.
  const auto held = a.budget->held();
  // The exception reaches the caller of add_part. The held bytes are compared with the earlier
  // figure, not with 0, because the leftover part of "m" is still charged.
  EXPECT_THROW(a.assembler.add_part(part("t", 1, 1, "x"), [](message&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(a.budget->held(), held);
  a.add(part("t", 1, 1, "x"));
  EXPECT_EQ(a.delivered.back(), "t=x");
}

TEST(MessageAssembler, DropsPartsWhoseTotalIsOutOfBounds) {
  LineCapture lines;
  Assembly a;
  // A bad total is refused before a set is opened, so none of these parts counts as pending. Both
  // bounds are inclusive: 10000 is accepted below.
  for (std::int32_t total : {0, -1, 10001, INT32_MIN}) a.add(part("bad", 1, total, "x"));
  EXPECT_EQ(a.assembler.pending_count(), 0u);
  EXPECT_TRUE(lines.hasLineContaining("dropping a part of message bad: totalparts -1 is outside 1 to 10000"));
  a.add(part("most", 1, 10000, "x"));
  EXPECT_EQ(a.assembler.pending_count(), 1u);
}

TEST(MessageAssembler, AMessageIdWithALineFeedOrANulStaysInsideItsWarningLine) {
  // The second id is given its length, 3, because a string built from the bare literal would end
  // at the NUL.
  for (const std::string& id : {std::string("a\nFORGED-ERROR] x"), std::string("b\0c", 3)}) {
    LineCapture lines;
    Assembly a;
    a.add(part(id, 1, 0, "x"));                                            // total out of bounds
    a.add(part(id, 1, 2, "x"));                                            // held, then dropped as the oldest
    // With the part held above, these 64 make 65 pending messages, which pushes out the one with
    // the odd id and logs its second "dropping" line.
    for (int i = 0; i < 64; ++i) a.add(part("id" + std::to_string(i), 1, 2, "x"));
    EXPECT_EQ(lines.countLinesContaining("dropping"), 2u);
    EXPECT_EQ(lines.linesWithControlCharacters(), std::vector<std::string>{});
  }
  LineCapture lines;
  Assembly a;
  // The line feed must appear in the log as two characters, a backslash and an n.
  a.add(part("a\nb", 1, 0, "x"));
  EXPECT_TRUE(lines.hasLineContaining("dropping a part of message a\\nb: totalparts 0"));
}

TEST(MessageAssembler, HoldsAtMost64MessagesAndDropsTheOldest) {
  LineCapture lines;
  Assembly a;
  // The loop includes 64, so 65 messages are started and the last one pushes out id0.
  for (int i = 0; i <= 64; ++i) a.add(part("id" + std::to_string(i), 1, 2, "x"));
  EXPECT_EQ(a.assembler.pending_count(), 64u);
  EXPECT_TRUE(lines.hasLineContaining("dropping incomplete message id0 (1 parts held): more than 64 messages pending"));
  // Completing id1 first frees a place. If id0 came first, its new set would be the 65th and id1,
  // by then the oldest, would be dropped.
  a.add(part("id1", 2, 2, "y"));
  a.add(part("id0", 2, 2, "y"));  // its first part went
  EXPECT_EQ(a.delivered, std::vector<std::string>{"id1=xy"});
}

TEST(MessageAssembler, DropsSetsPendingOverFiveMinutesWhenTheNextPartArrives) {
  Assembly a;
  a.add(part("old", 1, 2, "a"));
  a.now += std::chrono::minutes(5);
  a.add(part("other", 1, 2, "a"));
  EXPECT_EQ(a.assembler.pending_count(), 2u);  // five minutes exactly: still pending
  // One millisecond more puts "old" past the limit, while "other" is only a millisecond old.
  // Nothing is dropped until the next part arrives.
  a.now += std::chrono::milliseconds(1);
  LineCapture lines;
  a.add(part("new", 1, 2, "a"));
  EXPECT_TRUE(lines.hasLineContaining("dropping incomplete message old (1 parts held): pending for more than 5 minutes"));
  a.add(part("old", 2, 2, "b"));
  a.add(part("other", 2, 2, "b"));
  EXPECT_EQ(a.delivered, std::vector<std::string>{"other=ab"});
}

TEST(MessageAssembler, KeepsTheHeldPartsOfAllAssemblersWithinTheirBudget) {
  EXPECT_EQ(assembly_budget::process_wide()->limit(), 16u * 1024 * 1024);
  LineCapture lines;
  // A held part costs more than its content, so the test asks for the figure. Parts "a" to "d"
  // have ids and contents of equal length and cost the same, so three fill the budget exactly.
  const std::size_t onePart = message_assembler::held_size(part("a", 1, 2, std::string(100, 'x')));
  Assembly a(3 * onePart);
  a.add(part("a", 1, 2, std::string(100, 'x')));
  a.add(part("b", 1, 2, std::string(100, 'x')));
  a.add(part("c", 1, 2, std::string(100, 'x')));
  EXPECT_EQ(a.budget->held(), 3 * onePart);
  a.add(part("d", 1, 2, std::string(100, 'x')));  // the oldest set goes
  EXPECT_EQ(a.assembler.pending_count(), 3u);
  EXPECT_TRUE(lines.hasLineContaining("dropping incomplete message a (1 parts held): the held parts of all messages reached their limit"));
  EXPECT_EQ(a.budget->held(), 3 * onePart);

  {
    // A second assembler on the same budget has nothing of its own to give up: its set goes.
    message_assembler second(assembly_settings{nullptr, a.budget});
    bool called = false;
    // Even a message that is complete in one part needs room in the budget before it can be
    // delivered.
    second.add_part(part("e", 1, 1, std::string(100, 'x')), [&](message&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(second.pending_count(), 0u);
    EXPECT_EQ(a.assembler.pending_count(), 3u);
  }

  // A part larger than the whole budget never evicts anybody.
  a.add(part("huge", 1, 2, std::string(4 * onePart, 'x')));
  EXPECT_EQ(a.assembler.pending_count(), 3u);

  // The last part of "d" needs room too: "b", now the oldest other set, goes; the completed set then
  // gives its bytes back, and so does a destroyed assembler.
  a.add(part("d", 2, 2, "y"));
  EXPECT_EQ(a.delivered, std::vector<std::string>{"d=" + std::string(100, 'x') + "y"});
  // Only "c" is left, which is why the budget now holds exactly one part.
  EXPECT_EQ(a.assembler.pending_count(), 1u);
  EXPECT_EQ(a.budget->held(), onePart);
  {
    message_assembler third(assembly_settings{nullptr, a.budget});
    // This set stays incomplete, so only the destructor of `third` can return its bytes.
    third.add_part(part("f", 1, 2, "z"), [](message&) {});
    EXPECT_GT(a.budget->held(), onePart);
  }
  EXPECT_EQ(a.budget->held(), onePart);
}

TEST(MessageAssembler, DropsASetThatCanNeverComplete) {
  Assembly a;
  // Contents are empty so that 9999 parts fit in the default budget; otherwise the set would be
  // gone before the check.
  for (int number = 1; number < 10000; ++number) a.add(part("m", number, 10000, ""));
  EXPECT_EQ(a.assembler.pending_count(), 1u);
  // The held count has to equal the total, not just reach it. At 10000, the largest total allowed,
  // further parts could never make the two match.
  a.add(part("m", 10000, 5, ""));  // 10000 parts held, and the last one asks for 5
  EXPECT_EQ(a.assembler.pending_count(), 0u);
  EXPECT_EQ(a.budget->held(), 0u);
  EXPECT_TRUE(a.delivered.empty());
}

TEST(SplitMessageChannel, RandomUtf8IsCutIntoValidPiecesAndJoinedBackOnce) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    // The maximum runs from 4 to 64. A smaller one would fail the size check below, since it is
    // treated as 4.
    const std::uint32_t max = 4 + random() % 61;
    message m = header(randomUtf8(random, random() % 120));
    m.messageid = "round" + std::to_string(round);
    auto parts = splitWith(max, m);
    std::string joined;
    for (const auto& p : parts) {
      ASSERT_LE(p.content.size(), max) << "round " << round;
      ASSERT_TRUE(platform::isWellFormedUtf8(p.content)) << "round " << round;
      // Text shorter than the maximum keeps its header, so this also relies on a fresh message
      // being part 1 of 1.
      ASSERT_EQ(p.totalparts, static_cast<int>(parts.size()));
      joined += p.content;
    }
    ASSERT_EQ(joined, m.content) << "round " << round;

    // The pieces were joined in the order returned; shuffled, they can only be joined by their
    // part numbers.
    std::shuffle(parts.begin(), parts.end(), random);
    Assembly a;
    for (const auto& p : parts) a.add(p);
    ASSERT_EQ(a.delivered, std::vector<std::string>{m.messageid + "=" + m.content}) << "round " << round;
    ASSERT_EQ(a.assembler.pending_count(), 0u);
  }
}
