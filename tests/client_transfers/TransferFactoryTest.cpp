#include "client/TransferFactory.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/CustomCompareDownload.h"
#include "client/CustomCompareUpload.h"
#include "client/TransferEventPublisher.h"
#include "client/TransferEventRecorder.h"
#include "tests/client_support/ClientServices.h"
#include "tests/support/LineCapture.h"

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
  auto recorder = std::dynamic_pointer_cast<client::TransferEventRecorder>(publisher->getWrapped());
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->getWrapped(), transfer);
  EXPECT_EQ(outer->getTransferId(), transfer->getTransferId());
}

}  // namespace
