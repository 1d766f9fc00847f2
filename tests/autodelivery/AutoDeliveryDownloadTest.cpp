/*
 * Runs the download driver one poll at a time against scripted portal calls and a scripted command
 * channel, and checks its log lines, scheduled tasks, create documents and monitor done commands.
 * A poll checks the destination folder, asks for a configuration and a transfer id, then creates
 * and starts the transfer. When there is nothing to transfer or the transfer has ended, a wait is
 * scheduled, and its end publishes the monitor done. Time does not pass by itself: waits end only
 * when a test runs the recorded tasks. Answers have to be scripted before the start that uses
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/autodelivery/DriverFixture.h"
#include "tests/support/LineCapture.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using drivers::Config;
using Answer = ScriptedCmdChannel::Answer;
using Download = drivers::Testable<AutoDeliveryDownload>;

class AutoDeliveryDownloadTest : public ::testing::Test, protected drivers::Fixture {
 protected:
  AutoDeliveryDownloadTest() { logger::get_logger("AutoDeliveryDownload")->set_level(logger::trace); }

  // Makes a driver together with fresh scripted calls, which replace those of an earlier driver in
  // configCall and idCall. Scripts must therefore be set after this call and before start.
  std::shared_ptr<Download> download(const std::string& folder, std::uint32_t frequency = 300) {
    auto sub = subscription("DOWNLOAD", folder, frequency);
    configCall = std::make_shared<drivers::ScriptedDownloadConfig>(sub);
    idCall = std::make_shared<drivers::ScriptedTransferIdCall>(sub);
    AutoDeliveryTransferGenerator::Options options;
    options.transferIdCall = idCall;
    return std::make_shared<Download>(sub, configCall, options);
  }

  std::shared_ptr<drivers::ScriptedDownloadConfig> configCall;
  std::shared_ptr<drivers::ScriptedTransferIdCall> idCall;
};

// One poll and what follows it, by its outcome.
struct Outcome {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::function<std::string(const TempFolder&)> folder;  // the destination, prepared
  std::vector<Config> config;
  // Answers to the two commands of a transfer. They stay empty where the poll ends before a
  // create.
  std::vector<Answer> create, start;
  std::function<void(drivers::Fixture&, AutoDeliveryDownload&)> then;  // after start, or nothing
  std::vector<std::string> lines;        // texts of the driver's lines, each in one
  // In seconds. The 3600 task comes up only in the cases whose create was answered Ok; the 300 one
  // is the wait for the next poll, at the default frequency of download.
  std::vector<std::uint32_t> delays;     // every task scheduled, in order
  std::size_t configCalls, creates, monitorDone;
};

class DownloadOutcome : public AutoDeliveryDownloadTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(DownloadOutcome, OfOnePoll) {
  const Outcome& o = GetParam();
  const std::string folder = o.folder(temp);
  // Scripted before the driver starts, since start runs the whole poll before it returns.
  channel.script(CommandNames::CREATE_TRANSFER, o.create);
  channel.script(CommandNames::START_TRANSFER, o.start);
  const auto driver = download(folder);
  // Only possible now, because download has just made the configCall that this driver uses.
  configCall->script.assign(o.config.begin(), o.config.end());
  LineCapture capture;
  driver->start();
  if (o.then) o.then(*this, *driver);
  // Each text must directly follow the driver's own prefix, so a like line from another source
  // does not count.
  for (const auto& line : o.lines) EXPECT_TRUE(capture.hasLineContaining(driver->getLogPrefix() + line)) << line;
  EXPECT_EQ(tasks.delays(), o.delays);
  EXPECT_EQ(configCall->calls, static_cast<int>(o.configCalls));
  EXPECT_EQ(sent(CommandNames::CREATE_TRANSFER).size(), o.creates);
  EXPECT_EQ(monitorDone(), o.monitorDone);
}

const auto writable = [](const TempFolder& temp) { return temp.path(); };

INSTANTIATE_TEST_SUITE_P(
    AutoDeliveryDownloadTest, DownloadOutcome,
    ::testing::Values(
        Outcome{"missing_folder_under_a_writable_parent",
                [](const TempFolder& temp) { return temp.path() + "/new/deeper"; }, {Config::None}, {}, {},
                [](drivers::Fixture&, AutoDeliveryDownload& d) { EXPECT_TRUE(d.getFolderPath().exists()); },
                {"Not creating download transfer, transferRequest is null"}, {300}, 1, 0, 0},
        Outcome{"folder_cannot_be_made", [](const TempFolder& temp) {
                  // A plain file where a parent folder would have to be. The folder cannot be made
                  // below it even by root, which a lack of permissions would not ensure.
                  std::ofstream(temp.path() + "/a-file") << "x";
                  return temp.path() + "/a-file/below";
                }, {}, {}, {}, nullptr,
                {"Destination folder is unavailable: ", "Waiting 300 seconds before re-trying ..."}, {300}, 0, 0, 0},
        Outcome{"no_configuration", writable, {Config::None}, {}, {}, nullptr,
                {"Not creating download transfer, transferRequest is null"}, {300}, 1, 0, 0},
        Outcome{"deferred", writable, {Config::Deferred}, {}, {}, nullptr,
                {"Download autodelivery transfer deferred, portal-side configuration error \"no.folder.access\". "
                 "Verify autodelivery folders are present and valid"},
                {300}, 1, 0, 0},
        Outcome{"create_refused", writable, {Config::Given}, {Answer::Error}, {}, nullptr,
                {"Create or start transfer failed. Waiting for next transfer"}, {300}, 1, 1, 0},
        Outcome{"start_timed_out", writable, {Config::Given}, {Answer::Ok}, {Answer::Timeout}, nullptr,
                {"Create or start transfer failed. Waiting for next transfer"}, {3600, 300}, 1, 1, 0},
        Outcome{"started", writable, {Config::Given}, {Answer::Ok}, {Answer::Ok}, nullptr,
                {"Creating download auto delivery transfer", "Create and start transfer succeeded"}, {3600}, 1, 1, 0},
        Outcome{"completed", writable, {Config::Given}, {Answer::Ok}, {Answer::Ok},
                [](drivers::Fixture& f, AutoDeliveryDownload& d) { f.complete(d.getId(), "T1"); },
                {"handle transfer complete, requester id: "}, {3600, 300}, 1, 1, 0},
        Outcome{"completed_while_marked_for_shutdown", writable, {Config::Given}, {Answer::Ok}, {Answer::Ok},
                [](drivers::Fixture& f, AutoDeliveryDownload& d) {
                  // Marked before the transfer completes. The completion then leads straight to
                  // the monitor done, without the 300 second wait that the case "completed" has.
                  d.shutdownLater();
                  f.complete(d.getId(), "T1");
                },
                {"marked AutoDeliveryDownload for shutdown"}, {3600}, 1, 1, 1},
        Outcome{"the_wait_ends_with_monitor_done", writable, {Config::None}, {}, {},
                [](drivers::Fixture& f, AutoDeliveryDownload&) { f.tasks.runNext(); }, {}, {300}, 1, 0, 1}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

// A destination that is there but read-only (as a user without privileges: the tests run as root).
TEST_F(AutoDeliveryDownloadTest, AReadOnlyDestinationIsUnavailable) {
  // Opened to everyone, so that the unprivileged user can reach the folder inside and fails only
  // at writing to it.
  fs::permissions(temp.path(), fs::perms::all);
  const std::string folder = temp.path() + "/read-only";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const auto driver = download(folder);
  // Each check returns a number of its own, so the one comparison at the end tells which failed:
  // 13, for example, means the portal was asked for a configuration despite the unusable folder.
  const int result = runUnprivileged([&] {
    LineCapture capture;
    driver->start();
    if (!capture.hasLineEndingWith(driver->getLogPrefix() + "Destination folder is unavailable: " + folder)) return 10;
    if (!capture.hasLineEndingWith(driver->getLogPrefix() + "Waiting 300 seconds before re-trying ...")) return 11;
    if (tasks.delays() != std::vector<std::uint32_t>{300}) return 12;
    if (configCall->calls != 0) return 13;
    return 0;
  });
  if (result == kCannotDropPrivileges) GTEST_SKIP() << "cannot give up root";
  EXPECT_EQ(result, 0);
}

TEST_F(AutoDeliveryDownloadTest, TheCreateDocumentCarriesTheDriversSettings) {
  // The create is left unanswered, so the driver goes no further and the document it sent can be
  // read.
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Hold);
  const auto driver = download(temp.path());
  idCall->ids = {"PL-42"};
  driver->start();
  const Json::Value document = created(0);
  const Json::Value& engine = document["transferConfig"];
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.restarts"].asString(), "0");
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.destination_dir"].asString(), temp.path());
  EXPECT_EQ(engine["com.tessarin.interactivetransfer.engine.generate_manifest"].asString(), "true");
  EXPECT_EQ(document["plId"].asString(), "PL-42");
  EXPECT_EQ(document["transferType"].asString(), "AutoDelivery");
}

// A package the portal gave no transfer id for (it went away after the configuration call) is not
// downloaded: the portal would not hear of it. The next poll asks again, and that package is fetched.
TEST_F(AutoDeliveryDownloadTest, APackageThePortalGaveNoIdForIsNotFetchedUntilTheNextPoll) {
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Hold);
  const auto driver = download(temp.path());
  // One entry for each poll: no id for the first, PL-43 for the second.
  idCall->ids = {"", "PL-43"};
  driver->start();
  EXPECT_TRUE(sent(CommandNames::CREATE_TRANSFER).empty());
  EXPECT_EQ(tasks.pendingCount(), 1u);  // the end of the cycle, after which the next poll starts
  // Ends the wait, which publishes the monitor done but does not poll by itself. The test calls
  // start for the next poll.
  ASSERT_TRUE(tasks.runNext());
  EXPECT_EQ(monitorDone(), 1u);
  driver->start();
  ASSERT_EQ(sent(CommandNames::CREATE_TRANSFER).size(), 1u);
  EXPECT_EQ(created(0)["plId"].asString(), "PL-43");
}

TEST_F(AutoDeliveryDownloadTest, ReestablishedDestinationIsReportedOnceAConfigurationIsUsed) {
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Hold);
  // The file stands exactly where the folder belongs, so the destination is unavailable until the
  // test removes it.
  const std::string blocker = temp.path() + "/dest";
  std::ofstream(blocker) << "a file where the folder belongs";
  const auto driver = download(blocker);
  driver->start();  // unavailable
  driver->start();  // unavailable again
  fs::remove(blocker);
  // Four answers for the four starts still to come. The two before did not get as far as the
  // configuration call, as the destination was unavailable.
  configCall->script = {Config::None, Config::Deferred, Config::Given, Config::Given};
  driver->start();  // no configuration: the flag stays
  driver->start();  // deferred: the flag stays
  driver->start();  // a configuration: reported
  driver->start();  // and only once
  // Both polls with a configuration sent a create, so the single event below is not due to a poll
  // that was left out.
  EXPECT_EQ(sent(CommandNames::CREATE_TRANSFER).size(), 2u);
  ASSERT_TRUE(sink.waitForEvents(1));
  // Must precede the reading of the events, or a second report still in the queue would go
  // unnoticed.
  driver->getAnalyticsReporter()->cancelAll();  // sends what is still queued
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ea"].asString(), "auto-delivery-reestablish-success");
  EXPECT_EQ(events[0]["el"].asString(), "Auto delivery download");
}

TEST_F(AutoDeliveryDownloadTest, AFrequencyBelowOneSecondWaitsOneSecond) {
  for (const std::uint32_t frequency : {0u, 1u, 7u}) {
    // A scheduler for each frequency, so the recorded delays hold just that driver's wait. It is
    // registered before the driver is made.
    RecordingTaskScheduler own;
    ServiceContainer::registerInstance<TaskScheduler>(&own);
    const auto driver = download(temp.path(), frequency);
    configCall->script = {Config::None};
    driver->start();
    // 0 becomes 1, while 1 and 7 stay as they are.
    EXPECT_EQ(own.delays(), std::vector<std::uint32_t>{frequency > 0 ? frequency : 1u}) << frequency;
    // Cancels the wait while the scheduler it was given to still exists; that one ends with this
    // round of the loop.
    driver->shutdownImmediately();
  }
  // The last of the local schedulers is gone by now, so the registration must point to the
  // fixture's again.
  ServiceContainer::registerInstance<TaskScheduler>(&tasks);
}

TEST_F(AutoDeliveryDownloadTest, StartDuringAWaitLeavesOneWait) {
  const auto driver = download(temp.path());
  // One answer for each of the five starts below: three in a row, then one before each kind of
  // shutdown.
  configCall->script = {Config::None, Config::None, Config::None, Config::None, Config::None};
  driver->start();
  driver->start();
  driver->start();
  EXPECT_EQ(tasks.pendingCount(), 1u);
  // Each new start cancels the wait of the one before: three waits made, two cancelled, one left.
  EXPECT_EQ(tasks.cancelledCount(), 2u);
  // Only the last wait ends the cycle.
  tasks.runPending();
  EXPECT_EQ(monitorDone(), 1u);
  // shutdownImmediately cancels the wait; shutdownLater lets it run.
  driver->start();
  driver->shutdownImmediately();
  EXPECT_EQ(tasks.pendingCount(), 0u);
  driver->start();
  driver->shutdownLater();
  tasks.runPending();
  // One from the three starts together and one from the marked driver. The wait cancelled by
  // shutdownImmediately has added none.
  EXPECT_EQ(monitorDone(), 2u);
}

}  // namespace
