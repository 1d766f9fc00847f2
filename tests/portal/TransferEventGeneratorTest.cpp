/*
 * Fixes the messages made from transfer event records: the category picks a marshaller, and the
 * marshaller turns the record into a context and a JSON text inside a session message. The helpers
 * build sparse or filled records and pass each to a generator of its own, so no state carries over
 * between messages. Many contents are compared as raw text, which makes key order and the closing
 * line feed part of what is checked. The last test covers the message that announces a session,
 * which is built without the generator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include <json/json.h>

#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "portal/ProgressEventMarshaller.h"
#include "messaging/SessionActiveMessage.h"
#include "portal/TransferEventGenerator.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"

namespace {

using MessagingService::SessionMessage;

// The code message is one field with several uses: the contents below show it as status, protocol,
// fileName or shortMessage, depending on category and code.
std::shared_ptr<AppTransferEvent> record(std::int32_t category, std::uint32_t code, const std::string& codeText = "") {
  auto event = std::make_shared<AppTransferEvent>(TransferId("T1"), category);
  event->setCode(code);
  event->setCodeMessage(codeText);
  return event;
}

// A record with every field the event contents read set to a text of its own.
std::shared_ptr<AppTransferEvent> filledRecord(std::int32_t category, std::uint32_t code) {
  auto event = record(category, code, "msg");
  event->setConnectedServer("server");
  event->setUsedRelay("relay");
  event->setEtaTime("eta");
  event->setCurrentRetry("2");
  event->setMaxRetries("5");
  event->setDestination("/in");
  event->setBytesTransferred("123");
  event->setLogFile("/log");
  event->setErrorPropertyName("prop");
  return event;
}

std::shared_ptr<SessionMessage> generated(std::shared_ptr<AppTransferEventIdentifier> event) {
  return TransferEventGenerator().generate(std::move(event));
}

// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
// It is used with regex_match, which must cover the whole string, so text around the id fails.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Two equal records give messages with different ids. Originator and session stay empty until the
// caller fills them in, and each message is complete in one part.
TEST(TransferEventGenerator, MessagesAreWholeEventsForTheCallerToAddress) {
  const auto first = generated(record(AppTransferEvent::STATUS, 1, "STARTED"));
  const auto second = generated(record(AppTransferEvent::STATUS, 1, "STARTED"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->type, "event");
  EXPECT_TRUE(std::regex_match(first->messageid, kUuid)) << first->messageid;
  EXPECT_NE(first->messageid, second->messageid);
  EXPECT_EQ(first->originator, "");
  EXPECT_EQ(first->session, "");
  EXPECT_EQ(first->currentpart, 1);
  EXPECT_EQ(first->totalparts, 1);
}

// Three outcomes appear in the table: a context with content, a content without a context (status
// 0, 8 and 12), and neither (event 3, 4 and 7). In all three the message is not null and no line
// is logged, so a non-null message does not tell the caller that a context was found.
TEST(TransferEventGenerator, StatusAndEventContextsAndContents) {
  struct Case {
    std::int32_t category;
    std::uint32_t code;
    const char* context;
    const char* content;
  };
  // Every value in these contents is a string, numbers and the "[]" list included. The code is
  // unsigned, so -1 cast to 32 bits comes out as 4294967295.
  const Case cases[] = {
      {1, 1, "cte_plugin_transferStarted", "{\"status\":\"msg\"}\n"},
      {1, 2, "cte_plugin_connectionStatusChange", "{\"status\":\"msg\"}\n"},
      {1, 7, "cte_plugin_connectionStatusChange", "{\"status\":\"msg\"}\n"},
      {1, 0, "", "{\"status\":\"msg\"}\n"},
      {1, 8, "", "{\"status\":\"msg\"}\n"},
      {1, 12, "", "{\"status\":\"msg\"}\n"},
      {2, 0, "cte_plugin_preTransfer", "{\"connectedServer\":\"server\",\"protocol\":\"msg\",\"usedRelay\":\"relay\"}\n"},
      {2, 1, "tapi_connectionStatusComponentQueued", "{\"etatime\":\"eta\"}\n"},
      {2, 2, "cte_plugin_preFile", "{\"fileName\":\"msg\"}\n"},
      {2, 5, "tapi_retryTransfer", "{\"currentretry\":\"2\",\"maxretries\":\"5\"}\n"},
      {2, 6, "cte_plugin_postTransfer",
       "{\"destination\":\"/in\",\"fileNamePairsAfterCollisionJSONArr\":\"[]\",\"logfile\":\"/log\",\"sandbox\":\"/\","
       "\"status\":\"msg\",\"transferSize\":\"123\"}\n"},
      {2, 3, "", ""},
      {2, 4, "", ""},
      {2, 7, "", ""},
      {3, 7, "cte_plugin_warn", "{\"errorCode\":\"7\",\"propertyName\":\"prop\",\"shortMessage\":\"msg\"}\n"},
      {3, static_cast<std::uint32_t>(-1), "cte_plugin_warn",
       "{\"errorCode\":\"4294967295\",\"propertyName\":\"prop\",\"shortMessage\":\"msg\"}\n"},
  };
  logger::get_logger("TransferEventGenerator")->set_level(logger::debug);
  for (const Case& c : cases) {
    LineCapture capture;
    const auto message = generated(filledRecord(c.category, c.code));
    ASSERT_TRUE(message) << c.category << "/" << c.code;
    EXPECT_EQ(message->context, c.context) << c.category << "/" << c.code;
    EXPECT_EQ(message->content, c.content) << c.category << "/" << c.code;
    EXPECT_TRUE(capture.lines().empty()) << c.category << "/" << c.code;
  }
}

// This record sets only category, code and text, yet sandbox and the name pairs are the same as
// for the filled record above, so they do not come from the record. The size does: it was "123"
// there and is "0" here.
TEST(TransferEventGenerator, ThePostTransferContentIsFixedWhereTheRecordIsNot) {
  const auto message = generated(record(AppTransferEvent::EVENT, 6, "COMPLETED"));
  ASSERT_TRUE(message);
  const Json::Value content = jsonOf(message->content);
  EXPECT_EQ(content["sandbox"], "/");
  EXPECT_EQ(content["fileNamePairsAfterCollisionJSONArr"], "[]");  // a string, not an array
  EXPECT_EQ(content["transferSize"], "0");                         // a new record's size
}

// Two passes: a new record shows that no key is left out while nothing has been counted, and a
// filled one shows that each value sits under its own key. The 32 keys are 27 counters plus
// bytesSent, totalBytes, eta, formatRate and rawRate. At first all but formatRate are "0", hence
// 31.
TEST(TransferEventGenerator, ProgressCarriesEveryCounterUnderItsName) {
  auto progress = std::make_shared<AppTransferProgressEvent>(TransferId("T1"));
  LineCapture capture;
  auto message = generated(progress);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->context, "cte_plugin_transferProgress");
  Json::Value content = jsonOf(message->content);
  ASSERT_EQ(content.size(), 32u);
  int zeros = 0;
  for (const std::string& key : content.getMemberNames()) zeros += content[key] == "0" ? 1 : 0;
  EXPECT_EQ(zeros, 31);
  EXPECT_EQ(content["formatRate"], "0 B/sec");

  // Each counter a value of its own, so that a counter under another's name shows.
  std::uint64_t counters[27];
  // The values run from 1000 to 1026 in the order of the struct's members, so the number in the
  // expected text gives the member's position.
  for (int i = 0; i < 27; ++i) counters[i] = 1000 + i;
  transfer_progress_stats stats;
  // This treats the struct as 27 consecutive 64-bit counters. Adding, removing or moving a member
  // shifts which value lands under which name, so the array and the expected text have to follow
  // the struct. The copy reads sizeof stats bytes, which must not exceed the array's 216.
  std::memcpy(&stats, counters, sizeof stats);
  progress->setOtherStats(stats);
  // The largest 64-bit value must come out digit for digit; a detour through a signed or floating
  // type would change it.
  progress->setBytesTransferred(18446744073709551615ull);
  progress->setTotalBytes(2);
  progress->setEstTimeRemaining(3);
  // 12582912 bits are 1572864 bytes, which is 1.5 times 1048576, so formatRate reads "1.5 MB/sec"
  // while rawRate keeps the bits.
  progress->setTransferRate(12582912);
  // The expected content has no key for this value, so the comparison also shows that it stays
  // out.
  progress->setPercentComplete(50);
  message = generated(progress);
  ASSERT_TRUE(message);
  content = jsonOf(message->content);
  const Json::Value expected = jsonOf(
      "{\"bytesSent\":\"18446744073709551615\",\"totalBytes\":\"2\",\"eta\":\"3\",\"formatRate\":\"1.5 MB/sec\","
      "\"rawRate\":\"12582912\","
      "\"ctrlplane_loss_per10K\":\"1000\",\"ctrlplane_packets_sent\":\"1001\",\"ctrlplane_packets_resent\":\"1002\","
      "\"ctrlplane_packets_acked\":\"1003\",\"ctrlplane_packets_read\":\"1004\","
      "\"ctrlplane_packets_rejected_dup\":\"1005\",\"ctrlplane_packets_rejected_left\":\"1006\","
      "\"ctrlplane_packets_rejected_right\":\"1007\",\"ctrlplane_bytes_sent\":\"1008\","
      "\"ctrlplane_bytes_resent\":\"1009\",\"ctrlplane_bytes_acked\":\"1010\",\"ctrlplane_bytes_read\":\"1011\","
      "\"dataplane_loss_per10K\":\"1012\",\"dataplane_packets_sent\":\"1013\",\"dataplane_packets_resent\":\"1014\","
      "\"dataplane_packets_acked\":\"1015\",\"dataplane_packets_read\":\"1016\","
      "\"dataplane_packets_rejected_dup\":\"1017\",\"dataplane_packets_rejected_left\":\"1018\","
      "\"dataplane_packets_rejected_right\":\"1019\",\"dataplane_bytes_sent\":\"1020\","
      "\"dataplane_bytes_resent\":\"1021\",\"dataplane_bytes_acked\":\"1022\",\"dataplane_bytes_read\":\"1023\","
      "\"files_transferred\":\"1024\",\"files_skipped\":\"1025\",\"files_failed\":\"1026\"}");
  // Comparing parsed values ignores key order and spacing; the checks on the raw text that follow
  // cover those.
  EXPECT_EQ(content, expected);
  // Compact, keys in order, a line feed at the end.
  EXPECT_EQ(message->content.rfind("{\"bytesSent\":\"18446744073709551615\",\"ctrlplane_bytes_acked\":\"1010\",", 0), 0u);
  EXPECT_EQ(message->content.back(), '\n');
  EXPECT_TRUE(capture.lines().empty());
}

// Rates come in as bits and are shown as bytes in steps of 1024. 8191 bits are 1023.875 bytes,
// shown as 1023 with the fraction dropped, and 8192 bits are the first to give 1 KB. 8388600 bits
// are 1048575 bytes, one short of a megabyte: the unit stays KB and the number rounds up to 1024.
TEST(TransferEventGenerator, FormatRate) {
  struct Case {
    std::uint64_t bits;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B/sec"},           {8191, "1023 B/sec"},         {8192, "1 KB/sec"},
      {12582912, "1.5 MB/sec"}, {8388600, "1024 KB/sec"},     {8589934592ull, "1 GB/sec"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressEventMarshaller::formatRate(c.bits), c.text) << c.bits;
}

// A category without a marshaller is handled differently at two levels: getMarshaller throws,
// while generate logs the category's number and gives a null pointer, which its caller must check
// for.
TEST(TransferEventGenerator, CategoriesWithoutMarshallerGiveNothing) {
  logger::get_logger("TransferEventGenerator")->set_level(logger::debug);
  for (std::int32_t category : {4, 7, -1}) {
    LineCapture capture;
    EXPECT_EQ(generated(record(category, 0)), nullptr);
    EXPECT_TRUE(capture.hasLineEndingWith("Don't have corresponding marshaller for event type : " +
                                          std::to_string(category)))
        << category;
  }
  EXPECT_THROW(TransferEventGenerator().getMarshaller(4), std::runtime_error);
  // A record of a category whose marshaller cannot read it: the same line, no message.
  LineCapture capture;
  EXPECT_EQ(generated(std::make_shared<AppTransferEventIdentifier>(TransferId("T1"), AppTransferEventIdentifier::ERROR)),
            nullptr);
  EXPECT_TRUE(capture.hasLineEndingWith("Don't have corresponding marshaller for event type : 3"));
}

TEST(SessionActiveMessage, AnnouncesTheApiVersionAndTheEncryption) {
  struct FixedVersion : SessionActiveMessage {
    using SessionActiveMessage::SessionActiveMessage;
    // Replacing the version makes the content comparable as exact text, which works because
    // toSessionMessage asks for it through this virtual method. The plain class used further down
    // may report another version, so there only the form is checked.
    std::string getAppVersion() override { return "5.12.3"; }
  };
  FixedVersion active("sess-1");
  const SessionMessage message = active.toSessionMessage("AES-256-CBC");
  EXPECT_EQ(message.session, "sess-1");
  EXPECT_EQ(message.originator, "tessarin-app");
  EXPECT_EQ(message.type, "event");
  EXPECT_EQ(message.context, "session-active");
  EXPECT_TRUE(std::regex_match(message.messageid, kUuid));
  EXPECT_EQ(message.currentpart, 1);
  EXPECT_EQ(message.totalparts, 1);
  EXPECT_EQ(message.content, "{\"app_api_version\":\"1.6\",\"app_encryption\":\"AES-256-CBC\",\"app_version\":\"5.12.3\"}\n");

  // The real version: three numbers.
  const Json::Value content = jsonOf(SessionActiveMessage("s").toSessionMessage("none").content);
  // JsonCpp keeps an object's members sorted by name, so the list is given in that order.
  EXPECT_EQ(content.getMemberNames(), (std::vector<std::string>{"app_api_version", "app_encryption", "app_version"}));
  EXPECT_TRUE(std::regex_match(content["app_version"].asString(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

}  // namespace
