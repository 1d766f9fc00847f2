// File completion and the peer's progress lines on sessions that are created but not connected: the
// counters of final items, the completion list, the "slave_done: " and "stats_update: " lines (and
// where each is acted on), and the receiving side's full-name bound.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/fs_stat.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/tecl_file_ops.h"
#include "engine/session/manifest_item.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_manifest.h"
#include "engine/session/tecl_session_internal.h"
#include "tests/support/TempFolder.h"

namespace {

const std::string kPrefix = "com.tessarin.interactivetransfer.engine.";

std::vector<int32_t> g_codes;
int report(void*, int32_t code, int32_t, const char*, const char*, const char*, ...) {
  g_codes.push_back(code);
  return 0;
}
int quiet(void*, const char*, ...) { return 0; }

class FileCompletionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sys_thread_register(); }

  void SetUp() override { g_codes.clear(); }

  void TearDown() override {
    tecl_session_destroy(session_);
    prop_table_free(properties_);
  }

  tecl_session* create(const char* mode) {
    callbacks_.event_reporter = {report, nullptr};
    callbacks_.log = {quiet, nullptr};
    callbacks_.verbose_log = {quiet, nullptr};
    properties_ = prop_table_create();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"user", "tester"}, {"password", "secret"}, {"mode", mode}, {"agent_list", "localhost"},
             {"transport", "tcp"}, {"destination_dir", folder_.path()}})
      prop_set(properties_, (kPrefix + name).c_str(), value.c_str());
    session_ = tecl_session_create(properties_, "completion", nullptr, &callbacks_, nullptr);
    return session_;
  }

  manifest_item* item(const std::string& name, uint8_t state, uint16_t mode, double size, int32_t previous = 0) {
    fs_stat_record status{};
    status.mode = mode;
    status.size = size;
    manifest_item* made = manifest_item_new(name.c_str(), next_sequence_++, &status);
    made->state = state;
    made->flags |= ITEM_FINAL;
    made->previous_attempts = previous;
    return made;
  }

  bool reported(int32_t code) const {
    for (int32_t c : g_codes)
      if (c == code) return true;
    return false;
  }

  TempFolder folder_;
  tecl_callbacks callbacks_{};
  prop_table* properties_ = nullptr;
  tecl_session* session_ = nullptr;
  uint32_t next_sequence_ = 0;
};

// Final items count by state and go on the restart list (finished ones as slim copies); an item
// without its final flag waits on the completion list.
TEST_F(FileCompletionTest, FinalItemsCountByStateAndWaitingOnesQueue) {
  ASSERT_NE(create("send"), nullptr);
  const std::string present = folder_.write("present.bin", "12345");
  manifest_item* waiting = item(present, ITEM_SEND, ITEM_MODE_FILE, 5);
  waiting->flags &= ~ITEM_FINAL;
  session_file_completion(session_, waiting);
  EXPECT_EQ(session_->completion_list.count, 1);

  session_file_completion(session_, item(present, ITEM_TRANSFERRED, ITEM_MODE_FILE, 5));
  session_file_completion(session_, item(present, ITEM_SKIPPED, ITEM_MODE_FILE, 7));
  manifest_item* earlier = item(present, ITEM_SKIPPED, ITEM_MODE_FILE, 11, 1);  // moved in an earlier attempt
  session_file_completion(session_, earlier);
  session_file_completion(session_, item(present, ITEM_SKIPPED_ERROR, ITEM_MODE_FILE, 13));
  session_file_completion(session_, item(folder_.file("gone.bin"), ITEM_FAILED, ITEM_MODE_FILE, 17));
  manifest_item* denied = item(present, ITEM_FAILED, ITEM_MODE_FILE, 19);
  denied->flags |= ITEM_PERMISSION_ERROR;
  session_file_completion(session_, denied);
  session_file_completion(session_, item(folder_.path(), ITEM_TRANSFERRED, ITEM_MODE_DIR, 0));

  const tecl_session_stats& s = session_->stats;
  EXPECT_EQ(s.files_transferred, 2);  // the transferred one and the earlier attempt's
  EXPECT_EQ(s.files_skipped, 1);
  EXPECT_EQ(s.skipped, 7 + 11);
  EXPECT_EQ(s.files_skipped_error, 1);
  EXPECT_EQ(s.skipped_error_bytes, 13);
  EXPECT_EQ(s.files_missing, 1);  // a sending session's vanished source
  EXPECT_EQ(s.permission_errors, 1);
  EXPECT_EQ(s.files_failed, 1);
  EXPECT_EQ(s.post_processing_errors, 2);
  EXPECT_EQ(s.dirs_transferred, 1);
  EXPECT_EQ(session_->restart_list.count, 7);
  int slim = 0;
  for (const manifest_item* i = session_->restart_list.head; i != nullptr; i = i->next) slim += i->open_mode == 0 && i->flags == 0;
  EXPECT_EQ(slim, 5);  // 10, 11, 11 (now 10), 12 and the folder; the failed two stay whole
}

// Found by fuzzing the receiving session's elements: a failed download item's existence check looked
// up the name the server gave, as a path of the client's own (the current folder, or any absolute path),
// so the server could probe the client's files and have a permission error counted. A receiving
// session looks at the item's target inside its destination, or at nothing before it has one.
std::vector<std::string> g_statted;
int32_t recording_stat(void*, const char* path, fs_stat_record* record) {
  g_statted.emplace_back(path);
  return fs_stat(path, record);
}

TEST_F(FileCompletionTest, AFailedDownloadItemIsLookedUpByItsTargetNeverByTheServersName) {
  ASSERT_NE(create("receive"), nullptr);
  tecl_file_ops ops{};
  session_default_file_ops(&ops, nullptr);
  ops.stat = recording_stat;
  tecl_session_set_file_ops(session_, &ops);
  g_statted.clear();
  // Refused on receipt: the names stay the server's.
  session_file_completion(session_, item("/root/.ssh/id_rsa", ITEM_FAILED_ERROR, ITEM_MODE_FILE, 3));
  session_file_completion(session_, item("../elsewhere.bin", ITEM_FAILED_ERROR, ITEM_MODE_FILE, 5));
  // Placed: the name is the full name of the target inside the destination.
  char full[PATH_BUFFER_SIZE];
  ASSERT_EQ(session_received_full_name(session_, "placed.bin", full), 1);
  session_file_completion(session_, item(full, ITEM_FAILED, ITEM_MODE_FILE, 7));
  EXPECT_EQ(g_statted, std::vector<std::string>{std::string(full)});
  EXPECT_EQ(session_->stats.permission_errors, 0);
  EXPECT_EQ(session_->stats.files_failed, 3);
  EXPECT_EQ(session_->stats.files_missing, 0);
}

// "slave_done: " acts only on an active receiving session; elsewhere (an upload, a session not yet
// active) it changes nothing, so it can never hold an upload's completion.
TEST_F(FileCompletionTest, SlaveDoneActsOnlyOnAnActiveReceivingSession) {
  ASSERT_NE(create("send"), nullptr);
  session_->state = SESSION_ACTIVE;
  session_on_slave_done(session_, "0");
  EXPECT_EQ(session_->state, SESSION_ACTIVE);
  EXPECT_FALSE(session_->terminating);
  tecl_session_destroy(session_);
  session_ = nullptr;
  prop_table_free(properties_);

  struct Case {
    const char* text;
    int32_t errors;
  } cases[] = {{"", 0}, {"0", 0}, {"-7", 0}, {"done", 1}, {"2147483648", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NE(create("receive"), nullptr);
    session_->state = SESSION_ACTIVE;
    session_->stats.files_to_transfer = 1;
    session_on_slave_done(session_, c.text);
    EXPECT_EQ(session_->stats.post_processing_errors, c.errors);
    EXPECT_EQ(session_->state, SESSION_WAITING_ACTIVE_COMPLETION);
    EXPECT_FALSE(session_->terminating);
    tecl_session_destroy(session_);
    session_ = nullptr;
    prop_table_free(properties_);
  }
  // A peer that finished with nothing counted ends the transfer with 58.
  ASSERT_NE(create("receive"), nullptr);
  session_->state = SESSION_ACTIVE;
  session_on_slave_done(session_, "0");
  EXPECT_TRUE(reported(41029));
  EXPECT_EQ(session_->completion_code, COMPLETION_MANIFEST);
  // Not active yet: ignored.
  tecl_session_destroy(session_);
  session_ = nullptr;
  prop_table_free(properties_);
  ASSERT_NE(create("receive"), nullptr);
  session_on_slave_done(session_, "x");
  EXPECT_EQ(session_->state, SESSION_IDLE);
  EXPECT_EQ(session_->stats.post_processing_errors, 0);
}

// The peer's byte counts: read up to a blank, at most 31 characters; anything else leaves the field.
TEST_F(FileCompletionTest, StatsUpdateValuesAreBounded) {
  struct Case {
    const char* text;
    const char* key;
    int32_t found;
    uint64_t value;
  } cases[] = {
      {"tgtflbytes=100", "tgtflbytes=", 1, 100},
      {"tgtrecvflbytes=5 tgtflbytes=7", "tgtflbytes=", 1, 7},
      {"tgtrecvflbytes=5 tgtflbytes=7", "tgtrecvflbytes=", 1, 5},
      {"tgtflbytes=18446744073709551615", "tgtflbytes=", 1, UINT64_MAX},
      {"tgtflbytes=18446744073709551616", "tgtflbytes=", 0, 42},
      {"tgtflbytes=00000000000000000000000000000001", "tgtflbytes=", 0, 42},  // past the 31-character field
      {"tgtflbytes= 9", "tgtflbytes=", 0, 42},
      {"tgtflbytes=12x", "tgtflbytes=", 0, 42},
      {"other=1", "tgtflbytes=", 0, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = 42;
    EXPECT_EQ(session_stats_value(c.text, c.key, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
  ASSERT_NE(create("send"), nullptr);
  session_on_stats_update(session_, ("tgtflbytes=100 tgtrecvflbytes=" + std::string(200, '9')).c_str());
  EXPECT_EQ(session_->stats.acked, 100);
  EXPECT_EQ(session_->stats.acked_recv, 0);
}

// A received item's full name (destination, '\' and the mapped name) is refused when it does not fit
// 1023 characters, never cut.
TEST_F(FileCompletionTest, ReceivedFullNamesThatDoNotFitAreRefused) {
  ASSERT_NE(create("receive"), nullptr);
  char out[1024];
  ASSERT_EQ(session_received_full_name(session_, "a\\b.txt", out), 1);
  EXPECT_EQ(std::string(out), std::string(session_->destination_dir) + "\\a\\b.txt");
  const std::string longest(1023 - strlen(session_->destination_dir) - 1, 'n');
  EXPECT_EQ(session_received_full_name(session_, longest.c_str(), out), 1);
  EXPECT_EQ(strlen(out), 1023u);
  EXPECT_FALSE(reported(41124));
  EXPECT_EQ(session_received_full_name(session_, (longest + "x").c_str(), out), 0);
  EXPECT_TRUE(reported(41124));
}

}  // namespace
