// The session's bandwidth table: which source the selection rule picks across kinds, managers,
// throttles and times; removal, the five slots, kind-1 names, the kind-3 rule and names cut to
// their fields.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/session_bandwidth.h"

namespace {

// Turns lists of limits into a table and checks which one selection returns. A row of plain values
// becomes a fixed-size request, the requests are stored in list order in a self-freeing table, and
// the selected record is flattened into text such as "m/0/GUI/500" for comparison. Some tests also
// look straight into the table's entries and slots, so they depend on the order in which the
// sources were stored. Storing clears an earlier selection, so a selection has to run before the
// result is fetched.
struct Source {
  std::string manager;
  int32_t kind;
  std::string name;
  int32_t throttle;
  int64_t time;
};

// The record is returned by value and outlives s. Callers pass temporaries and use the result in
// later statements, which works because the names sit in fields of the record itself.
session_bandwidth_request request(const Source& s) {
  session_bandwidth_request r;
  session_bandwidth_request_fill(&r, 0, s.manager.c_str(), s.kind, s.name.c_str(), s.throttle, s.time);
  return r;
}

// Ties the table to a unique_ptr, so a test that leaves early through a failed ASSERT still frees
// it.
struct TableFree {
  void operator()(session_bandwidth_table* t) const { session_bandwidth_table_free(t); }
};
using Table = std::unique_ptr<session_bandwidth_table, TableFree>;

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. A refused store is therefore reported, and the remaining sources are still tried.
Table make(const std::vector<Source>& sources, int32_t kind3_rule = 1) {
  Table table(session_bandwidth_table_create("slave_agent", kind3_rule));
  for (const Source& s : sources) {
    const session_bandwidth_request r = request(s);
    EXPECT_EQ(session_bandwidth_set(table.get(), &r), 1) << s.manager << " " << s.name;
  }
  return table;
}

// The selected source as "manager/kind/name/throttle", or "none".
std::string selected(session_bandwidth_table* table) {
  if (session_bandwidth_select(table) != 1) return "none";
  // The fetched record belongs to the caller, so it is freed once its fields have been built into
  // the text.
  session_bandwidth_request* r = session_bandwidth_get_selected(table);
  if (r == nullptr) return "none";
  std::string text = std::string(r->manager_name) + "/" + std::to_string(r->kind) + "/" + r->source_name + "/" + std::to_string(r->throttle);
  free(r);
  return text;
}

// Kind outranks throttle inside one manager: with 500 at kind 0 and 300 at kind 2, the 500 wins.
// The second row puts the same two limits under different managers, where 300 wins.
TEST(BandwidthTable, SelectionRule) {
  struct Case {
    const char* name;
    std::vector<Source> sources;
    int32_t kind3_rule;
    const char* expected;
  } cases[] = {
      {"within a manager the lower kind wins", {{"m", 0, "GUI", 500, 1}, {"m", 2, "alpha", 300, 2}}, 1, "m/0/GUI/500"},
      {"across managers the lowest positive throttle wins", {{"a", 0, "GUI", 500, 1}, {"b", 2, "alpha", 300, 2}}, 1, "b/2/alpha/300"},
      {"equal throttles: the newer wins", {{"a", 0, "GUI", 400, 10}, {"b", 0, "GUI", 400, 20}}, 1, "b/0/GUI/400"},
      {"equal throttles, newer first", {{"a", 0, "GUI", 400, 20}, {"b", 0, "GUI", 400, 10}}, 1, "a/0/GUI/400"},
      {"a limit beats no limit", {{"a", 1, "x", 0, 1}, {"b", 1, "y", 700, 1}}, 1, "b/1/y/700"},
      {"kind 1 sources of one manager: lower throttle", {{"m", 1, "x", 900, 1}, {"m", 1, "y", 200, 1}}, 1, "m/1/y/200"},
      {"a profile limit gives way to a broker", {{"host", 3, "TRANSFER_PROFILE", 100, 1}, {"b", 1, "x", 800, 1}}, 1, "b/1/x/800"},
      {"and never displaces one", {{"b", 1, "x", 800, 1}, {"host", 3, "TRANSFER_PROFILE", 100, 1}}, 1, "b/1/x/800"},
      {"without the rule a profile limit competes", {{"b", 1, "x", 800, 1}, {"host", 3, "TRANSFER_PROFILE", 100, 1}}, 0,
       "host/3/TRANSFER_PROFILE/100"},
      {"only a profile limit", {{"host", 3, "TRANSFER_PROFILE", 100, 1}}, 1, "host/3/TRANSFER_PROFILE/100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table = make(c.sources, c.kind3_rule);
    EXPECT_EQ(selected(table.get()), c.expected);
  }
}

TEST(BandwidthTable, StoresReplacesAndRemoves) {
  Table table = make({{"m", 0, "GUI", 500, 1}, {"m", 2, "alpha", 300, 2}, {"n", 2, "beta", 600, 3}});
  EXPECT_EQ(selected(table.get()), "m/0/GUI/500");
  // A second limit from the same source takes its slot.
  session_bandwidth_request r = request({"m", 0, "GUI", 250, 4});
  ASSERT_EQ(session_bandwidth_set(table.get(), &r), 1);
  EXPECT_EQ(table.get()->selected, nullptr);  // every store clears the selection
  EXPECT_EQ(selected(table.get()), "m/0/GUI/250");
  // Removing it falls back to the remaining sources; removing it again finds nothing.
  ASSERT_EQ(session_bandwidth_remove(table.get(), &r), 1);
  EXPECT_EQ(selected(table.get()), "m/2/alpha/300");
  EXPECT_EQ(session_bandwidth_remove(table.get(), &r), 0);
  // This request names a manager that was never stored, unlike the one above, whose manager exists
  // but whose source is gone.
  r = request({"nobody", 0, "GUI", 0, 0});
  EXPECT_EQ(session_bandwidth_remove(table.get(), &r), 0);
  // Entries stay after their last source went.
  r = request({"m", 2, "alpha", 0, 0});
  // The request carries throttle 0 and time 0 while 300 and 2 are stored, so a removal matches on
  // the names and the kind alone.
  ASSERT_EQ(session_bandwidth_remove(table.get(), &r), 1);
  EXPECT_EQ(selected(table.get()), "n/2/beta/600");
  EXPECT_EQ(table.get()->entries->count, 2);
}

TEST(BandwidthTable, FiveSlotsPerManagerAndKindOneNames) {
  // The five sources take slots 0 to 4 in this order, which the checks on sources[1] and
  // sources[4] rely on.
  Table table = make({{"m", 1, "a", 100, 1}, {"m", 1, "b", 200, 1}, {"m", 1, "c", 300, 1}, {"m", 0, "GUI", 400, 1},
                      {"m", 2, "rb", 500, 1}});
  session_bandwidth_request sixth = request({"m", 1, "d", 50, 1});
  EXPECT_EQ(session_bandwidth_set(table.get(), &sixth), 0);
  session_bandwidth_request again = request({"m", 1, "b", 150, 2});  // kind 1 with a known name: its own slot
  EXPECT_EQ(session_bandwidth_set(table.get(), &again), 1);
  session_bandwidth_request kind2 = request({"m", 2, "other", 60, 2});  // kinds 0, 2 and 3: one slot each
  EXPECT_EQ(session_bandwidth_set(table.get(), &kind2), 1);
  const session_bandwidth_manager& m = table.get()->entries->managers[0];
  EXPECT_EQ(m.sources[1].throttle, 150);
  EXPECT_STREQ(m.sources[4].source_name, "other");
  // GUI at 400 still wins over 60, 100, 150 and 300 because it has the lowest kind.
  EXPECT_EQ(selected(table.get()), "m/0/GUI/400");
}

TEST(BandwidthTable, LongNamesAreCutToTheirFields) {
  const std::string manager(200, 'm');
  const std::string source(300, 's');
  Table table = make({{manager, 1, source, 100, 1}});
  // The comma expression runs the selection first and then yields the fetched record.
  session_bandwidth_request* r = (session_bandwidth_select(table.get()), session_bandwidth_get_selected(table.get()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->manager_name), manager.substr(0, 127));
  EXPECT_EQ(std::string(r->source_name), source.substr(0, 255));
  free(r);
  // The same long name finds the same entry.
  session_bandwidth_request same = request({manager, 1, source, 0, 2});
  EXPECT_EQ(session_bandwidth_remove(table.get(), &same), 1);
  // A cut never splits a UTF-8 sequence: 126 ASCII bytes and a two-byte letter keep 126 bytes.
  session_bandwidth_request utf;
  // The name is 128 bytes, one more than the 127 kept above. Keeping 127 would leave the first
  // byte of the two-byte letter alone, so the cut moves back to 126.
  session_bandwidth_request_fill(&utf, 0, (std::string(126, 'x') + "\xc3\xa9").c_str(), 0, "", 1, 1);
  EXPECT_EQ(std::string(utf.manager_name), std::string(126, 'x'));
}

TEST(BandwidthTable, NoTableOrNoEntries) {
  EXPECT_EQ(session_bandwidth_select(nullptr), 0);
  EXPECT_EQ(session_bandwidth_get_selected(nullptr), nullptr);
  Table table = make({});
  EXPECT_EQ(session_bandwidth_select(table.get()), 0);
  EXPECT_EQ(session_bandwidth_get_selected(table.get()), nullptr);
  for (int32_t code : {-1, 4, 100}) EXPECT_EQ(session_bandwidth_kind(code), -1);
  for (int32_t code : {0, 1, 2, 3}) EXPECT_EQ(session_bandwidth_kind(code), code);
}

}  // namespace
