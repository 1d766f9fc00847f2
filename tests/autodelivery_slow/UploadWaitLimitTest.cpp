// The one test that waits out the upload driver's real limit for the transfer client's answers to
// create and start (60 s); every other test of the limit injects a shorter one. Labelled "slow".

#include <gtest/gtest.h>

#include <chrono>

#include "tests/autodelivery/UploadRig.h"
#include "tests/support/LineCapture.h"

TEST(UploadWaitLimit, AClientThatNeverAnswersFailsTheBatchAfterSixtySeconds) {
  drivers::UploadRig rig;
  rig.channel.setDefault(CommandNames::CREATE_TRANSFER, ScriptedCmdChannel::Answer::Hold);
  rig.make();
  rig.driver->start();
  LineCapture capture;
  HotFolderGenerator::FileList batch{fileops::FilePath(rig.root + "/a.txt")};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.driver->transferFiles(batch, false));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_TRUE(capture.hasLineEndingWith(rig.driver->getLogPrefix() +
                                        "Cannot create or start transfer because TessarinClient did not send any "
                                        "response."));
  EXPECT_TRUE(capture.hasLineEndingWith(rig.driver->getLogPrefix() +
                                        "Start upload transfer failed. Notifying transfer complete"));
}
