// File lists: moving items onto the restart list at the end of an attempt, report entries, and the
// totals of a finished list.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/api/tecl_session.h"
#include "engine/session/file_lists.h"

namespace {

// The link target is set on each item, whatever its type, as a marker: it shows a test whether it
// holds the original or a slim copy. Time and byte count follow from the sequence, so sequence 3
// gives modify_time 1003 and bytes_transferred 30.
manifest_item* item_of(const char* name, uint32_t sequence, uint16_t type, double size, uint8_t state) {
  manifest_item* item = manifest_item_alloc();
  manifest_item_set_text(&item->attributes->name, name);
  manifest_item_set_text(&item->attributes->link_target, "kept only on the original");
  item->sequence = sequence;
  item->attributes->mode = type;
  item->attributes->size = size;
  item->attributes->modify_time = 1000 + sequence;
  item->state = state;
  item->bytes_transferred = sequence * 10;
  return item;
}

// Log callback for the totals test; user must point to a vector of strings that outlives the
// calls. vsnprintf cuts a line after 255 characters.
int collect_line(void* user, const char* format, ...) {
  char text[256];
  va_list values;
  va_start(values, format);
  vsnprintf(text, sizeof text, format, values);
  va_end(values);
  static_cast<std::vector<std::string>*>(user)->emplace_back(text);
  return 0;
}

}  // namespace

TEST(FileLists, EndOfAttemptMovesEveryItemOntoTheRestartListWithSlimCopiesOfFinishedOnes) {
  manifest_list completion{}, verify{}, restart{};
  manifest_list_append(&completion, item_of("a", 1, ITEM_MODE_FILE, 10, ITEM_TRANSFERRED));
  manifest_list_append(&completion, item_of("b", 2, ITEM_MODE_FILE, 20, ITEM_SEND));
  manifest_list_append(&verify, item_of("c", 3, ITEM_MODE_FILE, 30, ITEM_SKIPPED_FINAL));
  // The result is the number of items moved. The second call appends behind the items of the
  // first, so the restart list ends with sequence 3.
  EXPECT_EQ(manifest_list_move_to_restart(&completion, &restart), 2);
  EXPECT_EQ(manifest_list_move_to_restart(&verify, &restart), 1);
  EXPECT_EQ(completion.head, nullptr);
  EXPECT_EQ(completion.count, 0);
  ASSERT_EQ(restart.count, 3);
  const manifest_item* a = restart.head;
  EXPECT_STREQ(a->attributes->name, "a");
  EXPECT_EQ(a->attributes->link_target, nullptr);  // a slim copy
  EXPECT_EQ(a->bytes_transferred, 10u);
  EXPECT_EQ(a->attributes->modify_time, 1001u);
  EXPECT_NE(a->next->attributes->link_target, nullptr);  // an unfinished item moves as it is
  EXPECT_EQ(restart.tail->sequence, 3u);

  // The lookup goes by sequence, not by position: once item 2 is gone, asking for 2 again gives
  // null although two items remain. A taken item belongs to the caller, who frees it.
  manifest_item* taken = manifest_list_take(&restart, 2);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(restart.count, 2);
  EXPECT_EQ(manifest_list_take(&restart, 2), nullptr);
  manifest_item_free(taken);
  // Item 3 is the tail, so taking it has to move tail back to the one item left.
  manifest_item* last = manifest_list_take(&restart, 3);
  EXPECT_EQ(restart.tail, restart.head);
  manifest_item_free(last);
  manifest_list_free(&restart);
  EXPECT_EQ(restart.count, 0);
}

TEST(FileLists, ReportEntriesCarryNormalisedSlashPathsAndTypes) {
  file_report_list report{};
  file_report_append(&report, nullptr);
  EXPECT_EQ(report.count, 0);
  EXPECT_EQ(report.head, nullptr);

  manifest_item* items = item_of("C:\\a\\b.txt", 1, ITEM_MODE_FILE, 12.75, ITEM_TRANSFERRED);
  // Doubled and trailing separators are dropped from the reported path.
  items->next = item_of("C:\\a\\\\dir\\", 2, ITEM_MODE_DIR, 0, ITEM_SKIPPED);
  items->next->next = item_of("l", 3, ITEM_MODE_LINK, 0, ITEM_FAILED);
  items->next->next->next = item_of("p", 4, ITEM_MODE_FIFO, 0, ITEM_FAILED);
  items->checkpoint_offset = 4;
  items->bytes_skipped = 4;
  file_report_append(&report, items);
  ASSERT_EQ(report.count, 4);
  const file_report_entry* e = report.head;
  EXPECT_STREQ(e->path, "C:/a/b.txt");
  EXPECT_EQ(e->type, 'F');
  // The double 12.75 loses its fraction.
  EXPECT_EQ(e->size, 12);
  EXPECT_EQ(e->state, ITEM_TRANSFERRED);
  EXPECT_EQ(e->checkpoint_offset, 4);
  EXPECT_EQ(e->bytes_skipped, 4u);
  EXPECT_EQ(e->bytes_transferred, 10u);
  EXPECT_EQ(e->modify_time, 1001u);
  EXPECT_STREQ(e->next->path, "C:/a/dir");
  EXPECT_EQ(e->next->type, 'D');
  EXPECT_EQ(e->next->next->type, 'L');
  // A FIFO has no type letter and gets 0.
  EXPECT_EQ(e->next->next->next->type, 0);
  file_report_free(&report);
  EXPECT_EQ(report.head, nullptr);
  // The report does not take over the items, so the test frees the chain itself.
  tecl_file_list_free(items);
}

TEST(FileLists, FinalizedTotals) {
  std::vector<std::string> lines;
  tecl_callbacks callbacks{};
  callbacks.log = {&collect_line, &lines};
  // Too large for int64_t. Doubles of this size lie 2048 apart, so a sum kept in a double would
  // lose the small sizes added to it.
  const double huge = 9223372036854777856.0;  // 2^63 + 2048
  manifest_item* list = item_of("done", 1, ITEM_MODE_FILE, 100, ITEM_TRANSFERRED);
  manifest_item* tail = list;
  // Assignment runs from right to left: the item is linked behind the old tail and then becomes
  // the tail, so the caller can still change it through tail.
  auto add = [&](manifest_item* item) { tail = tail->next = item; };
  add(item_of("skipped", 2, ITEM_MODE_FILE, 20, ITEM_SKIPPED));
  add(item_of("earlier", 3, ITEM_MODE_FILE, 7, ITEM_SKIPPED_FINAL));
  tail->previous_attempts = 1;  // finished by an earlier attempt: counts as transferred
  add(item_of("failed", 4, ITEM_MODE_FILE, 5, ITEM_FAILED));
  add(item_of("error", 5, ITEM_MODE_FILE, 3, ITEM_SKIPPED_ERROR));
  add(item_of("dir1", 6, ITEM_MODE_DIR, 0, ITEM_TRANSFERRED));
  add(item_of("dir2", 7, ITEM_MODE_DIR, 0, ITEM_FAILED));
  add(item_of("huge", 8, ITEM_MODE_FILE, huge, ITEM_TRANSFERRED));

  tecl_session_stats stats{};
  // Leftover values; the zeros expected below show that finalizing starts the counters afresh.
  stats.files_missing = 9;
  stats.dirs_failed = 9;
  tecl_stats_finalize(&stats, list, &callbacks);
  EXPECT_EQ(lines, std::vector<std::string>{"Finalizing stats\n"});
  // Six files: done, earlier and huge count as transferred, skipped as skipped, failed and error
  // as failed, so 3 + 1 + 2 = 6.
  EXPECT_EQ(stats.files_to_transfer, 6);
  EXPECT_EQ(stats.files_transferred, 3);
  EXPECT_EQ(stats.files_skipped, 1);
  EXPECT_EQ(stats.files_failed, 2);
  EXPECT_EQ(stats.files_missing, 0);
  EXPECT_EQ(stats.dirs_to_transfer, 2);
  EXPECT_EQ(stats.dirs_skipped, 2);  // every directory counts as skipped, whatever its state
  EXPECT_EQ(stats.dirs_transferred, 0);
  EXPECT_EQ(stats.dirs_failed, 0);
  EXPECT_EQ(static_cast<uint64_t>(stats.tb), 100u + 20 + 7 + 5 + 3 + 9223372036854777856u);
  // The sizes 20, 5 and 3 stay out of this total. The cast reads it as unsigned because the sum
  // lies above the int64_t maximum.
  EXPECT_EQ(static_cast<uint64_t>(stats.total_transferred), 100u + 7 + 9223372036854777856u);
  EXPECT_EQ(stats.skipped, 20);
  tecl_stats_finalize(&stats, nullptr, nullptr);
  EXPECT_EQ(stats.files_to_transfer, 0);
  EXPECT_EQ(stats.tb, 0);
  tecl_file_list_free(list);
}
