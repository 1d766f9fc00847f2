/*
 * Pins down the transfer event records and their JSON form: default values, category texts,
 * copying, and the way through JsonConverter and back. A record is filled by setters, written into
 * a Json::Value by format and rebuilt by parse, which returns an empty pointer when it cannot read
 * the frame. Since that result gives no reason, the tests also match the logged text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/JsonConverter.h"
#include "tests/support/LineCapture.h"

namespace {

TEST(TransferEventRecordsTest, NewEventDefaults) {
  AppTransferEvent event(TransferId("t1"), AppTransferEventIdentifier::STATUS);
  // The byte count of this record is text and starts as "0", while the other text fields start
  // empty. The progress record holds the same figure as an integer.
  EXPECT_EQ(event.getBytesTransferred(), "0");
  for (const std::string& text :
       {event.getErrorPropertyName(), event.getStatus(), event.getDestination(), event.getLogFile(),
        event.getManifestPath(), event.getCurrentRetry(), event.getMaxRetries(), event.getEtaTime(),
        event.getConnectedServer(), event.getUsedRelay(), event.getTransferType(), event.getCodeMessage(),
        event.getMonitorId()})
    EXPECT_EQ(text, "");
  EXPECT_EQ(event.getCode(), 0u);
  EXPECT_EQ(event.getEventCategory(), 1);
  // Without a category argument the identifier falls back to PROGRESS.
  EXPECT_EQ(AppTransferEventIdentifier(TransferId("t")).getEventCategory(), AppTransferEventIdentifier::PROGRESS);
}

TEST(TransferEventRecordsTest, CategoryTexts) {
  // The known categories are 0 to 4; 5 and -1 lie just outside on either side and must give the
  // fallback text.
  const std::pair<int, const char*> cases[] = {{0, "progress"}, {1, "status"}, {2, "event"}, {3, "error"},
                                               {4, "metadata"}, {5, "unknown_category"}, {-1, "unknown_category"}};
  for (const auto& c : cases)
    EXPECT_EQ(AppTransferEvent(TransferId("t"), c.first).getEventCategoryAsString(), c.second) << c.first;
  EXPECT_STREQ(AppTransferEventIdentifier::UNKNOWN_CATEGORY, "unknown_category");
  AppTransferProgressEvent progress(TransferId("t"));
  EXPECT_EQ(progress.getEventCategory(), 0);
  EXPECT_EQ(progress.getEventCategoryAsString(), "progress");
  // Reads the category through the base type as well, so both views of the same object must agree.
  const AppTransferEventIdentifier& base = progress;
  EXPECT_EQ(base.getEventCategory(), 0);
}

TEST(TransferEventRecordsTest, ProgressCopiesKeepAll27Counters) {
  AppTransferProgressEvent progress(TransferId("t"));
  EXPECT_EQ(progress.getBytesTransferred(), 0u);
  EXPECT_EQ(progress.getOtherStats().files_failed, 0u);
  transfer_progress_stats stats{};
  // Treats the struct as a row of 27 consecutive 64-bit counters, which holds only while every
  // field has that type. A counter added to the struct needs the 27 changed in both loops, or it
  // goes unchecked.
  auto* counters = reinterpret_cast<std::uint64_t*>(&stats);
  // Each counter gets its own value, 1000 to 1026, so a swapped field shows up as well as a lost
  // one.
  for (int i = 0; i < 27; ++i) counters[i] = 1000 + static_cast<std::uint64_t>(i);
  progress.setOtherStats(stats);
  progress.setPercentComplete(77);
  progress.setMonitorId("m");
  const AppTransferProgressEvent copy = progress;
  // Starts with a different id, so the check below proves that assignment replaces the id too.
  AppTransferProgressEvent assigned(TransferId("other"));
  assigned = progress;
  // The cast gives both pointers the same const type, which the braced list needs to deduce its
  // element type.
  for (const AppTransferProgressEvent* record : {&copy, static_cast<const AppTransferProgressEvent*>(&assigned)}) {
    const transfer_progress_stats got = record->getOtherStats();
    const auto* gotCounters = reinterpret_cast<const std::uint64_t*>(&got);
    for (int i = 0; i < 27; ++i) EXPECT_EQ(gotCounters[i], 1000u + static_cast<std::uint64_t>(i)) << i;
    EXPECT_EQ(record->getPercentComplete(), 77);
    EXPECT_EQ(record->getMonitorId(), "m");
    EXPECT_EQ(record->getTransferId().toString(), "t");
  }
}

TEST(TransferEventRecordsTest, TransferIdsCompareCaseSensitively) {
  EXPECT_TRUE(TransferId("Abc-1") == TransferId("Abc-1"));
  EXPECT_FALSE(TransferId("Abc-1") == TransferId("abc-1"));
  EXPECT_TRUE(TransferId("Abc-1") != TransferId("ABC-1"));
}

TEST(TransferEventRecordsTest, TheFrameLeavesTheMonitorIdOutAndReadsBack) {
  auto event = std::make_shared<AppTransferEvent>(TransferId("t9"), AppTransferEventIdentifier::EVENT);
  event->setMonitorId("monitor-7");
  // Larger than 2147483647, the maximum of a signed 32-bit integer, so the value survives only if
  // the code stays unsigned all the way.
  event->setCode(4000000000u);
  event->setCodeMessage("Transfer completed");
  event->setBytesTransferred("12345");
  event->setUsedRelay("relay");
  const AppTransferEvent copy = *event;
  EXPECT_EQ(copy.getMonitorId(), "monitor-7");
  Json::Value frame(Json::objectValue);
  JsonConverter<AppTransferEvent>().format(event, frame);
  // Searches the whole text of the frame, so the monitor id would be found under any key.
  EXPECT_EQ(frame.toStyledString().find("monitor-7"), std::string::npos);
  EXPECT_EQ(frame["type"].asString(), "transfer_event");
  EXPECT_EQ(frame["category"].asString(), "event");
  EXPECT_EQ(frame["transferSize"].asString(), "12345");
  EXPECT_TRUE(frame["code"].isUInt());
  const auto back = JsonConverter<AppTransferEvent>().parse(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getCode(), 4000000000u);
  EXPECT_EQ(back->getUsedRelay(), "relay");
  // The frame carries the text "event", which parse has to map back to the number 2.
  EXPECT_EQ(back->getEventCategory(), 2);
  EXPECT_EQ(back->getMonitorId(), "");
}

TEST(TransferEventRecordsTest, FramesThatCannotBeReadGiveNothing) {
  logger::get_logger("JsonConverter<AppTransferEvent>")->set_level(logger::error);
  logger::get_logger("JsonConverter<AppTransferProgressEvent>")->set_level(logger::error);
  LineCapture capture;
  // Category 0 belongs to progress records, so this converter logs it and leaves the key out,
  // though it still writes the type. The incomplete frame then serves as input for the parse
  // checks that follow.
  auto category0 = std::make_shared<AppTransferEvent>(TransferId("t"), 0);
  Json::Value frame(Json::objectValue);
  JsonConverter<AppTransferEvent>().format(category0, frame);
  EXPECT_FALSE(frame.isMember("category"));
  EXPECT_TRUE(capture.hasLineContaining("cannot format AppTransferEvent category: 0"));
  EXPECT_FALSE(JsonConverter<AppTransferEvent>().parse(frame));
  EXPECT_TRUE(capture.hasLineContaining("Cannot parse \"class AppTransferEvent\". Missing key: category"));
  // The same frame fails here for another reason: its type names the other kind of record.
  EXPECT_FALSE(JsonConverter<AppTransferProgressEvent>().parse(frame));
  EXPECT_TRUE(capture.hasLineContaining(". Invalid type: transfer_event"));
  // With the key present, parsing gets past the missing-key check and fails on the unknown text
  // instead.
  frame["category"] = "paused";
  EXPECT_FALSE(JsonConverter<AppTransferEvent>().parse(frame));
  EXPECT_TRUE(capture.hasLineContaining("cannot to parse AppTransferEvent: unknwon category: paused"));
}

TEST(TransferEventRecordsTest, ProgressFrames) {
  auto progress = std::make_shared<AppTransferProgressEvent>(TransferId("p"));
  // The largest unsigned 64-bit value would not survive a detour through a signed integer or a
  // double.
  progress->setBytesTransferred(UINT64_MAX);
  transfer_progress_stats stats{};
  stats.dataplane_bytes_read = 17;
  stats.ctrlplane_loss_per10K = 3;
  progress->setOtherStats(stats);
  Json::Value frame(Json::objectValue);
  JsonConverter<AppTransferProgressEvent>().format(progress, frame);
  EXPECT_EQ(frame["dataplane_bytes_read"].asUInt64(), 17u);
  auto back = JsonConverter<AppTransferProgressEvent>().parse(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getBytesTransferred(), UINT64_MAX);
  EXPECT_EQ(back->getOtherStats().ctrlplane_loss_per10K, 3u);

  // A frame with the basic keys but none of the counters must still be readable; the counters then
  // stay 0.
  Json::Value bare(Json::objectValue);
  bare["type"] = "transfer_progress_event";
  for (const char* key : {"transfer_id", "bytes_transferred", "bytes_total", "time_remaining", "transfer_rate"}) bare[key] = 1;
  // Replaces the number that the loop has just stored under this key, since the id is text.
  bare["transfer_id"] = "p";
  bare["percent_complete"] = 300;
  back = JsonConverter<AppTransferProgressEvent>().parse(bare);
  ASSERT_TRUE(back);
  // The percentage is narrowed to 8 bits: 300 - 256 = 44.
  EXPECT_EQ(back->getPercentComplete(), 44);
  EXPECT_EQ(back->getOtherStats().files_skipped, 0u);
}

}  // namespace
