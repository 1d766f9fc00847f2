// The exclusion list that watched-folder delivery writes after a download is the list the transfer
// client reads for the next one: written by the writer, read back by the transfer controls.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "autodelivery/AutoDeliveryExclusionFileWriter.h"
#include "client/TransferControls.h"
#include "common/AppEnvironment.h"
#include "portal/PLUserSubscription.h"
#include "tests/support/JsonText.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(ExclusionListRoundTripTest, TheClientReadsTheWrittenListIntoTheSameEntries) {
  TempFolder folder;
  AutoDeliveryExclusionFileWriter writer(AppEnvironment::create(fileops::FilePath(folder.path())));
  auto subscription = std::make_shared<PLUserSubscription>();
  subscription->setToken("token-1");
  subscription->setEmailAddress("user@example.com");
  subscription->setAutoDeliveryId("ad-1");
  subscription->getPortalSubscription()->setTransferDirection("DOWNLOAD");
  subscription->getPortalSubscription()->setPortalID("p1");
  subscription->getPortalSubscription()->setPortalUrl("https://portal.example");
  subscription->getPortalSubscription()->setFolder("/data/reports");

  // As the manifest gives them: numbers as decimal texts, one as a number, a key the client ignores.
  const Json::Value files = jsonOf(
      R"([{"name":"reports/q1.pdf","type":"file","size":"1024","status":"COMPLETED","modifyTime":"1700000000",
           "bytesTransferred":"1024"},
          {"name":"reports/sub/b c.txt","type":"file","size":18446744073709551615,"status":"SKIPPED",
           "modifyTime":"0"}])");
  writer.writeExclusionList(subscription, files);
  const fileops::FilePath path = writer.moveOldExclusionFiles(subscription);
  ASSERT_FALSE(path.getUtf8String().empty());

  Json::Value request;
  request["controls"] = "compare";
  request["manifest"] = path.getUtf8String();
  const client::ExclusionEntries entries = client::TransferControls(request.toStyledString()).getExclusionEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*entries.at("reports/q1.pdf"), Plx::FileManifestEntry("reports/q1.pdf", "file", 1024, 1700000000, "COMPLETED"));
  EXPECT_EQ(*entries.at("reports/sub/b c.txt"),
            Plx::FileManifestEntry("reports/sub/b c.txt", "file", UINT64_MAX, 0, "SKIPPED"));
  // The entries' comparison leaves the status out.
  EXPECT_EQ(entries.at("reports/q1.pdf")->getStatus(), "COMPLETED");
  EXPECT_EQ(entries.at("reports/sub/b c.txt")->getStatus(), "SKIPPED");
}

}  // namespace
