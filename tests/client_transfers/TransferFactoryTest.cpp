/*
 * Checks which transfer class TransferFactory picks from the controls in a JSON request, how
 * decorate wraps the result, and how often the exclusion list named in a request is read. The
 * evidence is the runtime type of the returned pointers and the log lines that LineCapture
 * collects, so the tests that look at the log set the logger level before the calls they watch.
 */
#include "client/TransferFactory.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/CustomCompareDownload.h"
#include "client/CustomCompareUpload.h"
#include "client/TransferEventPublisher.h"
#include "client/TransferEventRecorder.h"
#include "tests/client_support/ClientServices.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

using client::TransferFactory;

namespace {

TEST(TransferFactory, MakesComparingTransfersAndNamesTheirControls) {
  LineCapture capture;
  logger::get_logger("TransferFactory")->set_level(logger::debug);
  TransferFactory factory;
  const std::string compare = R"({"controls":"compare"})";

  auto download = factory.createDownload(compare);
  EXPECT_TRUE(std::dynamic_pointer_cast<client::CustomCompareDownload>(download));
  EXPECT_TRUE(capture.hasLineContaining("Creating compare download transfer with id: " + download->getTransferId()));
  // An empty request shows the default: without a controls key, a download gets exclusion
  // controls.
  factory.createDownload("{}");
  EXPECT_TRUE(capture.hasLineContaining("Creating exclusion download transfer with id: "));

  auto upload = factory.createUpload(compare);
  EXPECT_TRUE(std::dynamic_pointer_cast<client::CustomCompareUpload>(upload));
  EXPECT_TRUE(capture.hasLineContaining("Creating compare upload transfer with id: " + upload->getTransferId()));
  factory.createUpload(R"({"controls":"exclusion"})");
  EXPECT_TRUE(capture.hasLineContaining("Creating filtered upload transfer with id: "));
}

TEST(TransferFactory, DecorateGivesThePublisherAroundTheRecorderAroundTheTransfer) {
  client_test::ClientServices services;
  TransferFactory factory;
  auto transfer = factory.createDownload("{}");
  auto outer = factory.decorate(transfer, "{}");
  auto publisher = std::dynamic_pointer_cast<client::TransferEventPublisher>(outer);
  ASSERT_TRUE(publisher);
  // The layers are peeled off one at a time, and each ASSERT ends the test before a null pointer
  // from a failed cast is used.
  auto recorder = std::dynamic_pointer_cast<client::TransferEventRecorder>(publisher->getWrapped());
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->getWrapped(), transfer);
  EXPECT_EQ(outer->getTransferId(), transfer->getTransferId());
}

// Found by reading the controls' callers: the event publisher read the request's controls again for
// its progress throttle, and an upload's controls read the list it never uses, so the exclusion list
// file that a request names was read twice per download and once per upload.
TEST(TransferFactory, TheExclusionListIsReadOncePerDownloadAndNeverForAnUpload) {
  client_test::ClientServices services;
  TempFolder folder;
  LineCapture capture;
  logger::get_logger("TransferControls")->set_level(logger::trace);
  const std::string list = folder.write("list.json", R"([{"name":"a","type":"F","size":1,"status":"SUCCESS","modifyTime":2}])");
  const std::string request = R"({"controls":"compare","manifest":")" + list + R"(","progressThrottle":"7"})";
  // Counts reads by the trace line for a created entry. The list holds one entry, so one matching
  // line means one read; a second entry in the list would double the count.
  const auto reads = [&] {
    std::size_t count = 0;
    for (const std::string& line : capture.lines()) count += line.find("created exclusion entry: ") != std::string::npos;
    return count;
  };
  TransferFactory factory;
  auto download = factory.decorate(factory.createDownload(request), request);
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<client::TransferEventPublisher>(download)->throttler().getPeriod(), 7);
  // Without this the download's line would still be counted and the upload would appear to have
  // read the list once.
  capture.clear();
  factory.decorate(factory.createUpload(request), request);
  EXPECT_EQ(reads(), 0u);
}

}  // namespace
