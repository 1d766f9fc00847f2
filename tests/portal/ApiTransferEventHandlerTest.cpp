/*
 * Drives an ApiTransferEventHandler with hand-made transfer records and checks which page
 * messages, notifier commands, manifest files and log lines come out. A record goes in through
 * handleEvent; the handler finds its collaborators in ServiceContainer, where the fixture has
 * registered recording doubles, the paths of a temporary folder and a wait timer on a hand-moved
 * clock. The adapter and the notifier write to one shared journal, so the order between page
 * messages and commands can be checked. With a manifest requested, the end of a transfer only arms
 * the timer, and the later metadata record or the timeout completes it; without one, the end
 * completes it at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/AppPathConfigurator.h"
#include "common/DataProtection.h"
#include "config/JsonConfig.h"
#include "modules/AppTransferEvent.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiTransferEventHandler.h"
#include "portal/ManifestWaitTimer.h"
#include "portal/TransferEventDelegator.h"
#include "tests/support/EventJournal.h"
#include "tests/portal/RecordingApiTransferAdapter.h"
#include "tests/portal/RecordingNotifier.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using EventPtr = std::shared_ptr<AppTransferEventIdentifier>;

// Put into every request the fixture builds. Tests search copies and log lines for this exact text
// to show that it appears there only in protected form.
const char kToken[] = "clear-token-123";
const char kEndpoint[] = "https://hooks.portal.test/m";

// Configuration built on an empty path, with the values the tests depend on fixed here. A test
// that wants saved copies sets saveManifest before it creates its handler.
struct Settings : JsonConfig {
  Settings() : JsonConfig(fileops::FilePath()) {}
  std::uint16_t getUdpIpMtuSize() const override { return 0; }
  std::uint16_t getStatisticPeriodSecs() const override { return 3; }
  bool getSaveManifest() const override { return saveManifest; }
  bool saveManifest = false;
};

// The records built by these helpers all carry transfer id "T1", which is also the name of the
// client's manifest file and the key the wait timer is asked about.
EventPtr status(std::uint32_t code, const std::string& text) {
  auto record = std::make_shared<AppTransferEvent>(TransferId("T1"), AppTransferEvent::STATUS);
  record->setCode(code);
  record->setCodeMessage(text);
  return record;
}

EventPtr postTransfer() {
  auto record = std::make_shared<AppTransferEvent>(TransferId("T1"), AppTransferEvent::EVENT);
  record->setCode(6);
  record->setCodeMessage("COMPLETED");
  return record;
}

// Only the path travels in the record. The file need not exist, which is how the missing-manifest
// case is made.
EventPtr metadata(const std::string& manifestPath) {
  auto record = std::make_shared<AppTransferEvent>(TransferId("T1"), AppTransferEvent::METADATA);
  record->setManifestPath(manifestPath);
  return record;
}

// The names of the entries of a folder; none when it does not exist.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  // With an error_code the iterator of a missing folder is simply the end iterator; without it the
  // constructor would throw.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so names are sorted before they are compared with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string contentOf(const std::string& path) {
  // A file that cannot be opened reads as empty text, in which no token would be found either.
  // Callers therefore first assert that the file is listed.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns everything the handler reaches through the container. Member order matters: app_ comes
// before paths_, which takes its path, and journal_ before the notifier and adapter that keep its
// address.
class ApiTransferEventHandlerTest : public ::testing::Test {
 protected:
  ApiTransferEventHandlerTest() {
    ::setenv("TESSARIN_KEY_FILE", app_.file("installation.keys").c_str(), 1);
    // Trace level lets the tests capture the debug lines these loggers write.
    for (const char* name : {"ApiTransferEventHandler", "TransferEventHandler", "TransferEventGenerator", "ManifestObject"})
      logger::get_logger(name)->set_level(logger::trace);
    // The container gets plain pointers to members, so the fixture must outlive each use of them.
    // Tests take a single service away with unregister.
    ServiceContainer::registerInstance<IJsonConfig>(&settings_);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier_);
    ServiceContainer::registerInstance<IApiTransferAdapter>(&adapter_);
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths_);
    ServiceContainer::registerInstance<ManifestWaitTimer>(&timer_);
  }
  // The body of a destructor runs before the members are destroyed, so the container is emptied
  // while its pointers are still valid.
  ~ApiTransferEventHandlerTest() override {
    ServiceContainer::clear();
    ::unsetenv("TESSARIN_KEY_FILE");
  }

  // A page's download with job id `jobId`; "generate_manifest" only when given.
  std::shared_ptr<ApiTransferEventHandler> handler(const std::string& generateManifest = "",
                                                   const std::string& jobId = "job-7") {
    Json::Value document;
    document["originator"] = "orig-1";
    document["session"] = "sess-1";
    Json::Value& config = document["transferConfig"];
    config[ApiTransferRequest::JS_ID] = jobId;
    // An empty argument leaves the key out altogether, which is a different input from a key with
    // the value "false".
    if (!generateManifest.empty()) config[TransferConfigProperties::GENERATE_MANIFEST] = generateManifest;
    config[TransferConfigProperties::DESTINATION_DIR] = "/data/in";
    config[TransferConfigProperties::PROCESS_MANIFEST_ENDPOINT] = kEndpoint;
    config[TransferConfigProperties::PROCESS_MANIFEST_TOKEN] = kToken;
    return std::make_shared<ApiTransferEventHandler>(
        std::make_shared<ApiTransferRequest>("orig-1", "sess-1", Json::FastWriter().write(document), settings_));
  }

  // Only composes the path; nothing is created.
  std::string folder(const std::string& name) const { return app_.path() + "/Manifest/" + name; }
  // The manifest the transfer client writes for transfer "T1".
  std::string clientManifest(const std::string& text = "{\"status\":\"COMPLETED\",\"extra\":{\"n\":1}}") {
    fs::create_directories(folder("temp"));
    const std::string path = folder("temp") + "/T1.json";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Counts since the last notifier_.clear(), not for one handler or transfer.
  std::size_t completions() const { return notifier_.count(TRANSFER_COMPLETED); }

  TempFolder app_;
  // The timer's clock. It stands still until a test adds to it, so ten minutes pass without
  // sleeping.
  std::chrono::steady_clock::time_point now_{};
  Settings settings_;
  EventJournal journal_;
  RecordingNotifier notifier_{&journal_};
  RecordingApiTransferAdapter adapter_{&journal_};
  AppPathConfigurator paths_{fileops::FilePath(app_.path())};
  // The limit is 600 seconds. The clock function reads now_ on each call, and a wait ends only
  // when a test calls expireDue().
  ManifestWaitTimer timer_{std::chrono::seconds(600), [this] { return now_; }};
};

// A copy is named after the job id, six date and time fields and a number from 0 to 999 without
// leading zeros: a name ending in "-7.json" or "-999.json" matches, "-007.json" and "-1000.json"
// do not.
const std::regex kCopyName("API_job-7_[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-(0|[1-9][0-9]{0,2})\\.json");

TEST_F(ApiTransferEventHandlerTest, PageMessagesGoToTheRequestsOriginatorAndSession) {
  const auto h = handler();
  h->handleEvent(status(1, "STARTED"));
  // Yields nothing for the page, so the message at index 1 below belongs to the third record.
  h->handleEvent(status(12, "COMPLETED"));  // no page message
  h->handleEvent(status(3, "CONNECTED"));
  ASSERT_EQ(adapter_.sent().size(), 2u);
  const MessagingService::SessionMessage started = adapter_.sent()[0];
  EXPECT_EQ(started.context, "cte_plugin_transferStarted");
  EXPECT_EQ(started.originator, "orig-1");
  EXPECT_EQ(started.session, "sess-1");
  EXPECT_EQ(started.type, "event");
  EXPECT_EQ(started.content, "{\"status\":\"STARTED\"}\n");
  EXPECT_EQ(adapter_.sent()[1].context, "cte_plugin_connectionStatusChange");
  EXPECT_EQ(completions(), 0u);
}

// Only the exact text "true" asks for a manifest: a missing key, "false", "TRUE" and "1" all
// complete the transfer at once and arm no wait.
TEST_F(ApiTransferEventHandlerTest, WithoutAManifestThePostTransferMessageComesBeforeTheCompletion) {
  for (const char* value : {"", "false", "TRUE", "1"}) {
    SCOPED_TRACE(value);
    notifier_.clear();
    // The journal keeps growing over the loop, unlike the notifier, so each round compares only
    // the entries added after this point.
    const std::size_t before = journal_.entries().size();
    handler(value)->handleEvent(postTransfer());
    const std::vector<std::string> entries = journal_.entries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + before, entries.end()),
              (std::vector<std::string>{"page:cte_plugin_postTransfer", "command:14"}));
    ASSERT_EQ(completions(), 1u);
    EXPECT_EQ(notifier_.published(TRANSFER_COMPLETED)[0].getValue("transferid"), "T1");
    EXPECT_FALSE(timer_.isArmed("T1"));
  }
}

// The transfer library's error notification of a failed download (its type and the system's reason)
// reaches the page as "cte_plugin_warn" before the post-transfer message says FAILURE.
TEST_F(ApiTransferEventHandlerTest, TheErrorThatEndedATransferReachesThePageBeforeItsEnd) {
  const auto h = handler();
  auto error = std::make_shared<AppTransferEvent>(TransferId("T1"), AppTransferEvent::ERROR);
  // The number reaches the page as the string "43", and the message text arrives unchanged, quotes
  // and '#' included.
  error->setCode(43);
  error->setCodeMessage("Error writing work file '/data/in/#work_file#a.bin': No space left on device");
  h->handleEvent(error);
  auto end = std::make_shared<AppTransferEvent>(TransferId("T1"), AppTransferEvent::EVENT);
  end->setCode(6);
  end->setCodeMessage("FAILURE");
  h->handleEvent(end);
  const auto sent = adapter_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].context, "cte_plugin_warn");
  EXPECT_EQ(sent[0].session, "sess-1");
  Json::Value content;
  ASSERT_TRUE(Json::Reader().parse(sent[0].content, content)) << sent[0].content;
  EXPECT_EQ(content["errorCode"].asString(), "43");
  EXPECT_EQ(content["shortMessage"].asString(), "Error writing work file '/data/in/#work_file#a.bin': No space left on device");
  EXPECT_EQ(sent[1].context, "cte_plugin_postTransfer");
  EXPECT_NE(sent[1].content.find("FAILURE"), std::string::npos) << sent[1].content;
}

TEST_F(ApiTransferEventHandlerTest, AManifestIsPreparedCopiedAnnouncedAndTheTransferCompleted) {
  LineCapture capture;
  const auto h = handler("true");
  h->handleEvent(postTransfer());
  // The end of the transfer has already produced its page message, but completion is held back
  // until the manifest arrives or the wait runs out.
  EXPECT_EQ(completions(), 0u);
  EXPECT_TRUE(timer_.isArmed("T1"));

  const std::string clientFile = clientManifest();
  h->handleEvent(metadata(clientFile));
  // The new manifest is announced before the transfer is completed. Completion can remove the
  // handler, so it comes last.
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"page:cte_plugin_postTransfer", "command:24", "command:14"}));
  EXPECT_FALSE(timer_.isArmed("T1"));
  // The client's file is consumed: after a successful copy only the one in the interactive folder
  // remains.
  EXPECT_FALSE(fs::exists(clientFile));
  EXPECT_TRUE(entriesOf(folder("saved")).empty());

  const std::vector<std::string> copies = entriesOf(folder("interactive"));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0], kCopyName)) << copies[0];
  const std::string copyPath = folder("interactive") + "/" + copies[0];
  EXPECT_EQ(notifier_.published(NEW_MANIFEST)[0].getValue("manifestpathkey"), copyPath);
  EXPECT_EQ(notifier_.published(TRANSFER_COMPLETED)[0].getValue("transferid"), "T1");

  // The copy joins both sources: "status" and "extra" come from the client's file, the other
  // fields from the request. Its "transferId" is the page's job id "job-7", not the internal "T1".
  const Json::Value manifest = jsonOf(contentOf(copyPath));
  EXPECT_EQ(manifest["transferId"], "job-7");
  EXPECT_EQ(manifest["destinationFolder"], "/data/in");
  EXPECT_EQ(manifest["manifestEndpoint"], kEndpoint);
  EXPECT_EQ(manifest["status"], "COMPLETED");
  EXPECT_EQ(manifest["extra"]["n"], 1);
  std::string clear;
  // A separate DataProtection object recovers the token, so the protected form depends on the
  // installation's key file and not on state inside the handler.
  EXPECT_TRUE(DataProtection().unprotect(manifest["manifestToken"].asString(), clear));
  EXPECT_EQ(clear, kToken);
  // The clear token is in no file and no log line.
  EXPECT_EQ(contentOf(copyPath).find(kToken), std::string::npos);
  EXPECT_FALSE(capture.hasLineContaining(kToken));
}

TEST_F(ApiTransferEventHandlerTest, SaveManifestKeepsOneCopyInTheSavedFolder) {
  settings_.saveManifest = true;
  handler("true")->handleEvent(metadata(clientManifest()));
  const std::vector<std::string> saved = entriesOf(folder("saved"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(std::regex_match(saved[0], kCopyName)) << saved[0];
  EXPECT_EQ(contentOf(folder("saved") + "/" + saved[0]).find(kToken), std::string::npos);
  EXPECT_EQ(entriesOf(folder("interactive")).size(), 1u);

  // Also of a manifest that cannot be read, which is not passed on.
  fs::remove_all(folder("saved"));
  // The saved copy is taken although the text does not parse. The count of announcements below
  // stays at 1 from the first half, because the notifier was not cleared.
  handler("true")->handleEvent(metadata(clientManifest("not json")));
  EXPECT_EQ(entriesOf(folder("saved")).size(), 1u);
  EXPECT_EQ(notifier_.count(NEW_MANIFEST), 1u);
}

// Whatever stops the manifest from being passed on, the transfer must still complete exactly once;
// otherwise its handler would stay active.
TEST_F(ApiTransferEventHandlerTest, AManifestThatCannotBePassedOnStillCompletesTheTransfer) {
  struct Case {
    const char* name;
    std::string manifest;  // empty: no file
  };
  const Case cases[] = {
      {"missing", ""},
      {"not an object", "[1]"},
      {"no endpoint", "{\"manifestEndpoint\":\"ignored\"}"},  // the request's endpoint is set: make it empty below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_.clear();
    std::string path = folder("temp") + "/T1.json";
    // The "missing" case keeps a path that names no file; the other cases write one there, which
    // must be gone afterwards even though it was not passed on.
    if (!c.manifest.empty()) path = clientManifest(c.manifest);
    auto h = handler("true");
    if (std::string(c.name) == "no endpoint")
      h->getRequest()->setConfigProperty(TransferConfigProperties::PROCESS_MANIFEST_ENDPOINT, "");
    // The last case shows that an endpoint inside the client's manifest does not stand in for the
    // request's empty one.
    h->handleEvent(metadata(path));
    EXPECT_EQ(notifier_.count(NEW_MANIFEST), 0u);
    EXPECT_EQ(completions(), 1u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(entriesOf(folder("interactive")).empty());
    // The handler stays usable.
    h->handleEvent(status(1, "STARTED"));
    EXPECT_EQ(adapter_.sent().back().context, "cte_plugin_transferStarted");
  }
}

TEST_F(ApiTransferEventHandlerTest, AManifestThatNeverComesIsGivenUpAfterTheWait) {
  LineCapture capture;
  const auto h = handler("true");
  h->handleEvent(postTransfer());
  // One second short of the limit nothing happens; the next step reaches exactly 600 seconds,
  // which already counts as due.
  now_ += std::chrono::seconds(599);
  timer_.expireDue();
  EXPECT_EQ(completions(), 0u);
  now_ += std::chrono::seconds(1);
  timer_.expireDue();
  ASSERT_EQ(completions(), 1u);
  EXPECT_EQ(notifier_.published(TRANSFER_COMPLETED)[0].getValue("transferid"), "T1");
  EXPECT_TRUE(capture.hasLineEndingWith(
      "No manifest arrived for transfer T1 within 600 seconds of its end; it is completed without one"));
  // A record that still comes completes nothing a second time.
  h->handleEvent(metadata(clientManifest()));
  // Still 1: the timeout completed this transfer, and the late metadata record adds no second
  // completion.
  EXPECT_EQ(completions(), 1u);

  // In time, the record disarms the wait.
  notifier_.clear();
  const auto other = handler("true");
  other->handleEvent(postTransfer());
  other->handleEvent(metadata(clientManifest()));
  // Well past the limit, but the metadata record took the wait away, so expireDue() finds nothing
  // to complete.
  now_ += std::chrono::seconds(601);
  timer_.expireDue();
  EXPECT_EQ(completions(), 1u);
}

TEST_F(ApiTransferEventHandlerTest, OnlyAPlainJobIdEntersAFileName) {
  settings_.saveManifest = true;
  // The longest job id accepted: 128 characters pass, and the case with 129 is refused.
  const std::string longest(128, 'a');
  struct Case {
    std::string jobId;
    bool copied;
  };
  // Refused are separators of either kind, the two dot names, the empty id, spaces and line
  // breaks. A dot within a name is fine, as in "J-1.x_2".
  const Case cases[] = {{"../up", false},        {"a/b", false},        {".", false}, {"..", false},
                        {std::string(129, 'a'), false}, {"", false},   {"a b", false}, {"a\nb", false},
                        {"a\\b", false},         {longest, true},       {"J-1.x_2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobId);
    notifier_.clear();
    // Folders left by an earlier case would make the folder lists below wrong.
    fs::remove_all(app_.path() + "/Manifest");
    LineCapture capture;
    handler("true", c.jobId)->handleEvent(metadata(clientManifest()));
    // A refused job id costs the page its manifest, not the completion of its transfer.
    EXPECT_EQ(completions(), 1u);
    EXPECT_EQ(notifier_.count(NEW_MANIFEST), c.copied ? 1u : 0u);
    EXPECT_EQ(entriesOf(folder("interactive")).size(), c.copied ? 1u : 0u);
    EXPECT_EQ(entriesOf(folder("saved")).size(), c.copied ? 1u : 0u);
    // The warning must appear for each refused id and for no accepted one.
    EXPECT_EQ(capture.hasLineContaining(" characters) is not a plain file name"), !c.copied);
    // Nothing lands beside the three folders, in the application's folder or above it.
    const std::vector<std::string> folders =
        c.copied ? std::vector<std::string>{"interactive", "saved", "temp"} : std::vector<std::string>{"temp"};
    // With a refused id the other two folders are not even created; "temp" exists because
    // clientManifest() made it.
    EXPECT_EQ(entriesOf(app_.path() + "/Manifest"), folders);
    // The key file is here because the fixture points TESSARIN_KEY_FILE into this folder.
    EXPECT_EQ(entriesOf(app_.path()), (std::vector<std::string>{"Manifest", "installation.keys"}));
    // The client's file is removed whether or not a copy was made.
    EXPECT_TRUE(entriesOf(folder("temp")).empty());
  }
}

TEST_F(ApiTransferEventHandlerTest, AFailedCopyAnnouncesNoManifest) {
  fs::create_directories(app_.path() + "/Manifest");
  // A regular file under the folder's name makes the copy fail without depending on permissions,
  // which would not hold back a privileged user.
  std::ofstream(folder("interactive")) << "a file where the folder should be";
  LineCapture capture;
  handler("true")->handleEvent(metadata(clientManifest()));
  EXPECT_EQ(notifier_.count(NEW_MANIFEST), 0u);
  EXPECT_EQ(completions(), 1u);
  EXPECT_TRUE(capture.hasLineContaining("Cannot copy file: "));
  EXPECT_TRUE(capture.hasLineEndingWith("The manifest of transfer job-7 could not be copied and is not passed on"));
}

TEST_F(ApiTransferEventHandlerTest, OnlyARegularFileInTheTempFolderIsRemoved) {
  fs::create_directories(folder("temp") + "/sub");
  const std::string elsewhere = app_.write("other.json", "{}");
  const std::string nested = folder("temp") + "/sub/x.json";
  std::ofstream(nested) << "{}";
  const std::string link = folder("temp") + "/link.json";
  // The link lies directly in the temp folder but leads out of it, so the location of the name
  // alone must not be enough for removal.
  fs::create_symlink(elsewhere, link);
  const auto h = handler();
  // Covers a file outside, a folder, a file one level too deep, a link, a missing file, the temp
  // folder itself, a relative name and an empty path. Each refusal is logged with the path as
  // given.
  for (const std::string& path : {elsewhere, folder("temp") + "/sub", nested, link, folder("temp") + "/missing.json",
                                  folder("temp"), std::string("T1.json"), std::string()}) {
    LineCapture capture;
    h->removeManifestFile(path);
    EXPECT_TRUE(capture.hasLineContaining("Manifest file is not removed: \"" + path + "\"")) << path;
  }
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(nested));
  // exists() would follow the link to its target; this checks that the link itself is still there.
  EXPECT_TRUE(fs::is_symlink(link));

  const std::string file = clientManifest();
  // The path is judged by where it leads, not by its spelling: "temp/../temp/T1.json" is a file
  // directly in the temp folder and is removed.
  h->removeManifestFile(folder("temp") + "/../temp/T1.json");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ApiTransferEventHandlerTest, RecordsWithoutMessageOrHookAreDroppedWithDebugLines) {
  LineCapture capture;
  // A type without a marshaller passes through both stages, the page message and the hook for its
  // category. Each drops it with a debug line, and no exception reaches the caller.
  handler()->handleEvent(std::make_shared<AppTransferEvent>(TransferId("T1"), 7));
  EXPECT_TRUE(adapter_.sent().empty());
  EXPECT_TRUE(capture.hasLineEndingWith("Don't have corresponding marshaller for event type : 7"));
  EXPECT_TRUE(capture.hasLineEndingWith("Message context is empty."));
  EXPECT_TRUE(capture.hasLineEndingWith("Cannot find the handler for event category: unknown_category"));
}

TEST_F(ApiTransferEventHandlerTest, AMessageThatCannotBeSentDoesNotKeepTheTransferOpen) {
  // Without the adapter the send fails. The failure is logged and handling goes on to the
  // completion.
  ServiceContainer::unregister<IApiTransferAdapter>();
  LineCapture capture;
  handler()->handleEvent(postTransfer());
  EXPECT_EQ(completions(), 1u);
  EXPECT_TRUE(capture.hasLineContaining("Cannot send the event message to the page: "));
}

TEST_F(ApiTransferEventHandlerTest, WithoutAWaitTimerTheManifestIsAwaitedWithoutBound) {
  // The timer is optional: without it the handler says so in the log and still waits, and only the
  // metadata record can complete the transfer.
  ServiceContainer::unregister<ManifestWaitTimer>();
  LineCapture capture;
  const auto h = handler("true");
  h->handleEvent(postTransfer());
  EXPECT_TRUE(capture.hasLineEndingWith("No manifest wait timer: transfer T1 waits for its manifest without a time limit"));
  EXPECT_EQ(completions(), 0u);
  h->handleEvent(metadata(clientManifest()));
  EXPECT_EQ(completions(), 1u);
}

// The handler on the delegator: its completion removes it, and the count of active transfers goes
// back to 0.
TEST_F(ApiTransferEventHandlerTest, TheCompletionRemovesTheHandlerFromTheDelegator) {
  TransferEventDelegator delegator;
  delegator.start();
  delegator.addHandler("T1", handler());
  delegator.dispatchEvent(status(1, "STARTED"));
  delegator.dispatchEvent(postTransfer());
  // Passes the published completion on to the delegator, which answers by removing the handler.
  // The checks below depend on this call coming first.
  notifier_.deliver();
  EXPECT_EQ(delegator.getHandler("T1"), nullptr);
  // The first command comes from adding the handler, ahead of any record; the last follows the
  // completion, once the handler has been removed.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"command:15", "page:cte_plugin_transferStarted",
                                                          "page:cte_plugin_postTransfer", "command:14", "command:16"}));
  delegator.dispatchEvent(status(3, "CONNECTED"));  // too late: dropped
  EXPECT_EQ(adapter_.sent().size(), 2u);
  delegator.stop();
}

}  // namespace
