// Expanding message records into display text: field parsing, field reads, template expansion and
// rendering into a caller's buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/msg_system.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/sys_wait.h"

namespace {

const std::string SEP(1, static_cast<char>(MSG_SEP));

// A record with the fixed fields and the given arguments ({name, value} pairs).
std::string record(int32_t mid, int32_t sev, const std::vector<std::pair<std::string, std::string>>& args,
                   const std::string& si = "agent") {
  std::string r = "_ms=host" + SEP + "_si=" + si + SEP + "_mid=" + std::to_string(mid) + SEP +
                  "_sev=" + std::to_string(sev) + SEP + "_dt=2026/01/02" + SEP + "_tm=03:04:05" + SEP +
                  "_pkg=" + SEP;
  for (const auto& [name, value] : args)
    r += name + "=" + value + SEP;
  return r + "\n";
}

class MessageDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    ASSERT_EQ(msg_catalog_init(), 1);
    system_ = msg_init(3);
    ASSERT_NE(system_, nullptr);
    display_ = system_->display;
  }
  void TearDown() override {
    msg_system_free(system_);
    msg_catalog_free();
  }

  std::string render(const std::string& r, int32_t size = MSG_RENDER_SIZE, int32_t* size_out = nullptr) {
    std::vector<char> out(static_cast<std::size_t>(size));
    int32_t io = size;
    const int32_t n = msg_render(display_, r.c_str(), out.data(), &io);
    if (size_out)
      *size_out = io;
    return n >= 0 ? std::string(out.data(), static_cast<std::size_t>(n)) : "<refused>";
  }

  // Expands with a template of our own, as if the catalog held it.
  std::string expand(const std::string& r, const char* text) {
    const msg_catalog_variant variant{1, text};
    const msg_catalog_entry entry{nullptr, 1, MSG_CATEGORY_APPLICATION, 1, &variant};
    EXPECT_GE(msg_parse_fields(r.c_str(), display_), 0);
    const int32_t n = msg_expand_record(display_, &entry);
    return std::string(display_->expansion, static_cast<std::size_t>(n));
  }

  msg_system* system_ = nullptr;
  msg_display_context* display_ = nullptr;
};

TEST_F(MessageDisplayTest, ParsesFieldsAndRefusesBrokenRecords) {
  EXPECT_EQ(msg_parse_fields(record(140, 2, {{"a", "x=y"}}).c_str(), display_), 8);
  EXPECT_STREQ(display_->fields[7].name, "a");
  EXPECT_STREQ(display_->fields[7].value, "x=y");  // the first '=' ends the name

  EXPECT_EQ(msg_parse_fields(("_ms=a" + SEP + "novalue" + SEP + "\n").c_str(), display_), -1);
  EXPECT_EQ(msg_parse_fields(("_ms=a" + SEP + "b=unterminated").c_str(), display_), -1);
  EXPECT_EQ(msg_parse_fields(("_ms=a" + SEP + "trailing text\n").c_str(), display_), 1);

  // At most 50 fields; the rest of the record is ignored, even a broken rest.
  std::string many;
  for (int i = 0; i < 60; ++i)
    many += "f" + std::to_string(i) + "=v" + SEP;
  EXPECT_EQ(msg_parse_fields((many + "broken" + SEP).c_str(), display_), MSG_MAX_FIELDS);
}

TEST_F(MessageDisplayTest, FieldReadsGiveNullForMissingAndCutLongValues) {
  ASSERT_GE(
      msg_parse_fields(record(140, 2, {{"short", "abc"}, {"long", "abcdefghijklmnop"}}).c_str(), display_),
      0);
  char out[16];
  EXPECT_EQ(msg_field_get(display_, "short", out, sizeof out), 1);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(msg_field_get(display_, "long", out, 8), 1);
  EXPECT_STREQ(out, "abcd...");  // size - 4 characters and "..."
  EXPECT_EQ(msg_field_get(display_, "shor", out, sizeof out), 0);
  EXPECT_STREQ(out, "(null)");
}

TEST_F(MessageDisplayTest, ExpansionPrefixesErrorsAndWarningsWithTheirCode) {
  EXPECT_EQ(expand(record(9023, 0, {{"currentUrl", "x y"}}), "url %currentUrl%"), " 9023 url x y\n");
  EXPECT_EQ(expand(record(41125, 1, {}), "w"), "41125 w\n");
  EXPECT_EQ(expand(record(140, 2, {}), "complete"), "complete\n");
  EXPECT_EQ(expand(record(140, 3, {}), "debug"), "debug\n");
  EXPECT_EQ(expand(record(140, 7, {}), "bad severity"), "  140 bad severity\n");
  EXPECT_EQ(expand(record(70000, 0, {}), "code out of range"), "    0 code out of range\n");
}

TEST_F(MessageDisplayTest, PlaceholdersTakeArgumentsAndRecordFields) {
  const std::string r = record(60149, 2, {{"msg", "two\xFFlines"}, {"a", "A"}}, "the agent");
  EXPECT_EQ(expand(r, "Message from the %_si%:\n    %msg%"), "Message from the the agent:\n    two\nlines\n");
  // Without an argument of that name a placeholder stays as written, and copying goes on after its '%'.
  EXPECT_EQ(expand(r, "%missing% and %a%"), "%missing% and A\n");
  EXPECT_EQ(expand(r, "100% of %a%"), "100% of A\n");
  EXPECT_EQ(expand(r, "'%server %'"), "'%server %'\n");  // a blank is no name of a field
  // Names longer than 31 characters are no placeholders.
  const std::string long_name(32, 'n');
  EXPECT_EQ(expand(record(140, 2, {{long_name, "v"}}), ("%" + long_name + "%").c_str()),
            "%" + long_name + "%\n");
}

TEST_F(MessageDisplayTest, OverlongExpansionEndsWithTheCutMarker) {
  const std::string big(40000, 'b');
  const std::string out = expand(record(140, 2, {{"v", big}}), "%v%%v%");
  ASSERT_EQ(out.size(), static_cast<std::size_t>(MSG_BUFFER_SIZE) - 1);
  EXPECT_EQ(out.substr(out.size() - 4), "...\n");
  EXPECT_EQ(out.find_first_not_of('b'), out.size() - 4);
}

TEST_F(MessageDisplayTest, RenderExpandsKnownCodesAndPassesEverythingElseThrough) {
  EXPECT_EQ(render(record(9023, 0, {{"currentUrl", "x y"}})),
            " 9023 The URL 'x y' from the URL list has invalid syntax\n");
  // Unknown code, no code, a severity outside 0..3 and an unparsable record pass unchanged.
  for (const std::string& r : {record(60159, 0, {}), std::string("plain text\n"), record(140, 4, {}),
                               "_ms=a" + SEP + "_mid=140" + SEP + "_sev=2" + SEP + "broken" + SEP}) {
    EXPECT_EQ(render(r), r);
  }
}

TEST_F(MessageDisplayTest, RenderCutsToTheDestinationAndReportsTheFullSize) {
  int32_t size = 0;
  EXPECT_EQ(render("0123456789\n", 12, &size), "0123456789\n");
  EXPECT_EQ(size, 12);
  EXPECT_EQ(render("0123456789\n", 11, &size), "012345...\n");
  EXPECT_EQ(size, 12);
  // Refused without a destination or record.
  int32_t io = 10;
  char out[10];
  EXPECT_EQ(msg_render(display_, nullptr, out, &io), -1);
  EXPECT_EQ(io, -1);
  io = 10;
  EXPECT_EQ(msg_render(nullptr, "x", out, &io), -1);
  EXPECT_EQ(io, -1);
}

}  // namespace
