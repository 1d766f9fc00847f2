/*
 * Checks the detector that lets a download through only when its destination is a whitelisted
 * folder or lies below one. FolderEnvironment moves the home and the application folder to a
 * temporary place, so the default entry and the whitelist file belong to the test. Entries come
 * from approveFolder, from published folder selections and from the file read at start. Requests
 * built by downloadRequest are then accepted, refused for their form, or answered with the
 * resolved folder. What was kept on disk is seen through a second detector or by reading the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/AppPathConfigurator.h"
#include "config/JsonValueHelper.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "portal/FolderInjectionDetector.h"
#include "portal/MessageParser.h"
#include "portal/PathWhitelistConfig.h"
#include "tests/portal/InlineEventNotifier.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempFolder.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Refusal = InjectionCheck::Refusal;

// A download request whose engine property "destination_dir" is `destination`.
MessagingService::SessionMessage downloadRequest(const Json::Value& destination) {
  // A destination is one text naming one folder, so a line break in it is a reason for refusal and
  // not a separator as in the files of an upload.
  Json::Value content(Json::objectValue);
  content[MessageParser::DESTINATION_DIR_KEY] = destination;
  MessagingService::SessionMessage request;
  request.originator = "page";
  request.messageid = "m-7";
  request.context = "download";
  request.content = JsonValueHelper::compactText(content);
  return request;
}

// No originator is set, as the whitelist is not kept per page. The folders travel under the same
// key as the paths of a file selection.
UserCommandMessage folderSelection(const std::vector<std::string>& folders) {
  UserCommandMessage message(FOLDER_SELECTION_RESULT);
  message.setValue(UserCommandKeys::FILE_LIST_KEY, JsonValueHelper::compactText(JsonValueHelper::toJsonArray(folders)));
  return message;
}

// The user's home H is a temporary folder, the application folder H/app.
class FolderEnvironment {
 public:
  // USERPROFILE and HOMEDRIVE are unset so that HOME alone decides where the home is; a value from
  // the machine that runs the test could otherwise take its place.
  FolderEnvironment()
      : home_("HOME", temp.path().c_str()),
        profile_("USERPROFILE", nullptr),
        drive_("HOMEDRIVE", nullptr),
        paths_(fileops::FilePath(temp.file("app"))) {
    // The whitelist file lies in this folder, so the folder has to exist before a detector saves
    // the file or a test writes it.
    std::filesystem::create_directory(temp.file("app"));
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths_);
  }
  // The container was given the address of paths_. This body runs before the members are
  // destroyed, so the registration ends first.
  ~FolderEnvironment() { ServiceContainer::unregister<AppPathConfigurator>(); }

  // `below` begins with a slash or is empty; the empty one gives the home itself, without a slash
  // at the end.
  std::string home(const std::string& below) const { return temp.path() + below; }
  std::string whitelistFile() const { return temp.file("app/DownloadFolderWhitelist.json"); }

  // Has to stay ahead of the other members: the initializers of home_ and paths_ use its path, and
  // members are built in the order of their declaration and destroyed in reverse.
  TempFolder temp;

 private:
  ScopedVariable home_;
  ScopedVariable profile_;
  ScopedVariable drive_;
  AppPathConfigurator paths_;
};

class FolderInjectionDetectorTest : public ::testing::Test {
 protected:
  FolderInjectionDetectorTest() {
    logger::get_logger("FolderInjectionDetector")->set_level(logger::debug);
    logger::get_logger("WhitelistConfig")->set_level(logger::info);
  }

  // start reads the whitelist file, so a test that needs its own HOME or its own file sets it up
  // before this call.
  std::unique_ptr<FolderInjectionDetector> started() {
    auto detector = std::make_unique<FolderInjectionDetector>();
    detector->start();
    return detector;
  }
  // The folders that a download into `folder` is held back for; empty when it passes.
  std::vector<std::string> heldBack(FolderInjectionDetector& detector, const std::string& folder) {
    // Meant for folders whose form is in order. A refusal has no paths either, so it is ruled out
    // first to keep an empty result meaning "passes".
    const InjectionCheck check = detector.findInjectedEntries(downloadRequest(folder));
    EXPECT_FALSE(check.isRefused()) << folder;
    EXPECT_EQ(check.isAccepted(), check.paths().empty()) << folder;
    return check.paths();
  }
  std::string H(const std::string& below) const { return env.home(below); }

  // Declared first, so that the home and the application folder are in place before the other
  // members and outlast them.
  FolderEnvironment env;
  InlineEventNotifier notifier;
  LineCapture capture;
};

TEST_F(FolderInjectionDetectorTest, TheDownloadsFolderPassesWithoutWhitelistFile) {
  const auto detector = started();
  // Without a file the list is not empty: the Downloads folder of the home is an entry by default.
  EXPECT_THAT(detector->getWhitelist(), ElementsAre(H("/Downloads")));
  struct Case {
    std::string requested;
    std::vector<std::string> held;
  };
  // Folders are resolved as text, without having to exist, and then compared component by
  // component and with case. Downloads/../x is taken as x, Downloads2 shares the letters but not
  // the component, and a folder above an entry, such as the home or "/", is not covered by it. A
  // folder held back is reported in its resolved form.
  const Case cases[] = {
      {H("/Downloads"), {}},
      {H("/Downloads/"), {}},
      {H("/Downloads/x"), {}},
      {H("/Downloads/x/./y//z"), {}},
      {H("/a/../Downloads/x"), {}},
      {H("/Downloads2"), {H("/Downloads2")}},
      {H("/downloads"), {H("/downloads")}},
      {H("/DOWNLOADS/x"), {H("/DOWNLOADS/x")}},
      {H("/Downloads/../x"), {H("/x")}},
      {H(""), {H("")}},
      {"/", {"/"}},
  };
  for (const Case& c : cases) EXPECT_THAT(heldBack(*detector, c.requested), ElementsAreArray(c.held)) << c.requested;
  EXPECT_TRUE(capture.hasLineContaining("comparing destination folder path \"" + H("/a/../Downloads/x") +
                                        "\" which contains relative items. Expanding to \"" + H("/Downloads/x") +
                                        "\""));
  // Starting and checking write nothing; the default entry alone does not bring a file into being.
  EXPECT_FALSE(std::filesystem::exists(env.whitelistFile()));
}

TEST_F(FolderInjectionDetectorTest, ApprovedFoldersPassAlsoBelowThemAndAfterARestart) {
  {
    // This detector ends with the block, so what the second one knows of the approved folders has
    // come from the file.
    const auto detector = started();
    EXPECT_THAT(heldBack(*detector, H("/data/in")), ElementsAre(H("/data/in")));
    // The user answered "yes" for the folder of the warning...
    EXPECT_TRUE(detector->approveFolder(H("/data/in")));
    // ...and chose two in the folder dialog.
    notifier.publish(folderSelection({H("/media"), H("/x/../shared/")}));
    EXPECT_TRUE(capture.hasLineContaining("handling message: Folder selection result"));
    // Newest first: each addition goes to the front and the default entry stays last.
    // /x/../shared/ is kept as /shared.
    EXPECT_THAT(detector->getWhitelist(),
                ElementsAre(H("/shared"), H("/media"), H("/data/in"), H("/Downloads")));
  }
  // A new detector on the same file.
  const auto detector = started();
  for (const std::string& folder : {H("/data/in"), H("/data/in/sub"), H("/media"), H("/shared/a"),
                                    H("/Downloads"), H("/Downloads/x")})
    EXPECT_THAT(heldBack(*detector, folder), IsEmpty()) << folder;
  // /data lies above an approved folder, /data/inbox merely begins with the same letters as
  // /data/in, /Media differs in case, and /x occurred in a selection just to be left again by
  // "..".
  for (const std::string& folder : {H("/data"), H("/data/inbox"), H("/Media"), H("/x")})
    EXPECT_THAT(heldBack(*detector, folder), ElementsAre(folder)) << folder;
}

TEST_F(FolderInjectionDetectorTest, RefusedFoldersAreResolvedAscendingOnceEach) {
  const auto detector = started();
  // Seven folders give four answers: both spellings of z and both of a fall together once
  // resolved, Downloads/ok is allowed, and "rel" and "" stay as they are. The order is by bytes,
  // so "" comes first and the '/' of the absolute paths comes before 'r'.
  const std::vector<std::string> refused = detector->findInjectedFiles(
      "ignored", {H("/z"), H("/b/../z"), H("/a/./"), H("/Downloads/ok"), H("/m/n/../../a"), "rel", ""});
  EXPECT_THAT(refused, ElementsAre("", H("/a"), H("/z"), "rel"));
  EXPECT_THAT(detector->findInjectedFiles("ignored", {}), IsEmpty());
  // This step does not sort: what is left keeps the order of the input. /w covers itself and /w/b
  // but not /wx, and /v/x does not cover its parent /v.
  EXPECT_THAT(FolderInjectionDetector::removeWhitelisted({"/w/b", "/w", "/wx", "/v", "/W"}, {"/w", "/v/x"}),
              ElementsAre("/wx", "/v", "/W"));
  // An empty whitelist removes nothing, not even the root.
  EXPECT_THAT(FolderInjectionDetector::removeWhitelisted({"/w", "/"}, {}), ElementsAre("/w", "/"));
}

TEST_F(FolderInjectionDetectorTest, RequestsThatCannotBeComparedAreRefused) {
  const auto detector = started();
  // The folder used in the later rows is approved, so their refusal comes from the form of the
  // request and not from the whitelist. ASSERT ends the test if the approval fails, since the rows
  // would then prove nothing.
  ASSERT_TRUE(detector->approveFolder(H("/in")));
  const std::string key = MessageParser::DESTINATION_DIR_KEY;
  struct Case {
    std::string content;
    Refusal refusal;
  };
  const Case cases[] = {
      {"not json", Refusal::unparsable},
      {"[]", Refusal::unparsable},
      {"{}", Refusal::noPaths},
      {"{\"" + key + "\":\"\"}", Refusal::noPaths},
      {"{\"" + key + "\":5}", Refusal::noPaths},
      {"{\"" + key + "\":[\"" + H("/in") + "\"]}", Refusal::noPaths},
      // Every line whitelisted, still one folder with a line break.
      {"{\"" + key + "\":\"" + H("/in") + "\\n" + H("/in") + "\"}", Refusal::multiLine},
      {"{\"" + key + "\":\"" + H("/in") + "\\n\"}", Refusal::multiLine},
      {"{\"" + key + "\":\"" + H("/in") + "\\r\"}", Refusal::multiLine},
      {"{\"" + key + "\":\"\\n" + H("/in") + "\"}", Refusal::multiLine},
      {"{\"" + key + "\":\"Downloads\"}", Refusal::relative},
      {"{\"" + key + "\":\"./in\"}", Refusal::relative},
      {"{\"" + key + "\":\"..\"}", Refusal::relative},
      // The text compares as a whitelisted folder, but the system would read it only up to the NUL.
      {"{\"" + key + "\":\"/tmp/out\\u0000/../.." + H("/in") + "\"}", Refusal::nul},
      {"{\"" + key + "\":\"" + H("/in") + "\\u0000\"}", Refusal::nul},
  };
  for (const Case& c : cases) {
    MessagingService::SessionMessage request = downloadRequest("");
    request.content = c.content;
    const InjectionCheck check = detector->findInjectedEntries(request);
    EXPECT_TRUE(check.isRefused()) << c.content;
    EXPECT_EQ(check.refusal(), c.refusal) << c.content;
    EXPECT_THAT(check.paths(), IsEmpty()) << c.content;
  }
  EXPECT_TRUE(capture.hasLineContaining("Request m-7 of page refused: the destination folder holds a line break"));
  // The refusals have left the whitelist as it was: the plain folder still passes.
  EXPECT_THAT(heldBack(*detector, H("/in")), IsEmpty());
}

// The transfer reads at most kLongestTransferPath bytes of a destination and silently cuts the rest:
// a longer text that compares as a whitelisted folder after its ".." would name the folder before.
TEST_F(FolderInjectionDetectorTest, DestinationsTheTransferWouldCutAreRefused) {
  const auto detector = started();
  ASSERT_TRUE(detector->approveFolder(H("/in")));
  // Each "/." stays in the same folder. The text grows by two bytes until H/.ssh and the dots
  // exceed the limit, so the "/../in" added next lies wholly beyond the cut: in full the text
  // resolves to H/in, cut short it names H/.ssh.
  std::string dots;
  while (H("/.ssh").size() + dots.size() <= BaseInjectionDetector::kLongestTransferPath) dots += "/.";
  const std::string cutToSsh = H("/.ssh") + dots + "/../in";
  const std::size_t longest = BaseInjectionDetector::kLongestTransferPath;
  // The letters fill H/in/ up to exactly `longest` bytes, so a single further one crosses the
  // limit.
  const std::string longestInside = H("/in/") + std::string(longest - H("/in/").size(), 'a');
  struct Case {
    const char* name;
    std::string folder;
    InjectionCheck::Outcome outcome;
    Refusal refusal;
  };
  using Outcome = InjectionCheck::Outcome;
  // The limit counts the bytes of the text as sent, before it is resolved: the first row is
  // refused although it resolves to a short, approved folder. In the last row the 15 bytes are
  // /tmp/out (8), the NUL and /../.. (6), which lead back to the root before H/in follows.
  const Case cases[] = {
      {"compares as the approved folder, its first bytes name ~/.ssh", cutToSsh, Outcome::refused, Refusal::tooLong},
      {"the longest text read whole", longestInside, Outcome::accepted, Refusal::none},
      {"one byte more", longestInside + "a", Outcome::refused, Refusal::tooLong},
      {"a NUL before the approved folder", std::string("/tmp/out\0/../..", 15) + H("/in"), Outcome::refused,
       Refusal::nul},
  };
  for (const Case& c : cases) {
    const InjectionCheck check = detector->findInjectedEntries(downloadRequest(c.folder));
    EXPECT_EQ(check.outcome(), c.outcome) << c.name;
    EXPECT_EQ(check.refusal(), c.refusal) << c.name;
    // Asked alone, such a folder is reported as not allowed.
    EXPECT_EQ(detector->findInjectedFiles("page", {c.folder}).empty(), c.outcome == Outcome::accepted) << c.name;
  }
  EXPECT_TRUE(capture.hasLineContaining("refused: the destination folder is longer than the transfer can read"));
}

TEST_F(FolderInjectionDetectorTest, OnlySingleLineAbsoluteFoldersAreApproved) {
  const auto detector = started();
  // An approval asks for the same form as a request: absolute, one line, no NUL. A carriage return
  // or a NUL at the very end is enough to fail. The texts with a NUL need an explicit length, as a
  // literal alone would end there.
  for (const std::string& folder :
       std::vector<std::string>{"", "relative", "./x", "../x", ".", H("/a\n") + H("/b"), H("/a\r"), "\n/",
                                std::string("/tmp/out\0/../..", 15) + H("/in"), H("/in") + std::string(1, '\0')}) {
    // Cleared so that the line found below was written for this folder and not for an earlier one.
    capture.clear();
    EXPECT_FALSE(detector->approveFolder(folder)) << folder;
    EXPECT_TRUE(capture.hasLineContaining("is invalid as a destination folder. It must be an absolute path"));
  }
  // Folders from the dialog pass the same check: neither of these is added, and no file is written
  // for them.
  notifier.publish(folderSelection({"relative", H("/ok\n") + "/"}));
  EXPECT_THAT(detector->getWhitelist(), ElementsAre(H("/Downloads")));
  EXPECT_FALSE(std::filesystem::exists(env.whitelistFile()));

  // A folder with relative items is approved resolved.
  EXPECT_TRUE(detector->approveFolder(H("/p/q/../r")));
  EXPECT_THAT(detector->getWhitelist(), ElementsAre(H("/p/r"), H("/Downloads")));
  // Approval needs a started detector; before start, even a valid absolute folder is turned down
  // with false.
  FolderInjectionDetector notStarted;
  EXPECT_FALSE(notStarted.approveFolder(H("/p")));
}

TEST_F(FolderInjectionDetectorTest, AHandWrittenWhitelistIsLoadedAtStart) {
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // detector reads it. The entry /c/../d has to come out resolved, "rel" has to be dropped because
  // it is not absolute, and the additional key "k" must not disturb the reading.
  std::ofstream(env.whitelistFile()) << "{\"folder-whitelist\": [\"" << H("/c/../d") << "\", \"rel\"], \"k\": 1}";
  const auto detector = started();
  // Loaded entries stand before the default one, just as approved ones do.
  EXPECT_THAT(detector->getWhitelist(), ElementsAre(H("/d"), H("/Downloads")));
  EXPECT_THAT(heldBack(*detector, H("/d/e")), IsEmpty());
}

TEST_F(FolderInjectionDetectorTest, WithoutHomeOnlyTheWhitelistIsAllowed) {
  // Hides the HOME of the fixture, and does so before the start because the default entry is made
  // from it. This variable is destroyed before the fixture's own, so the two are undone in reverse
  // order.
  const ScopedVariable noHome("HOME", nullptr);
  const auto detector = started();
  // No home means no default entry, rather than a /Downloads at the root.
  EXPECT_THAT(detector->getWhitelist(), IsEmpty());
  EXPECT_THAT(heldBack(*detector, "/anything"), ElementsAre("/anything"));
  // Approval does not depend on a home: the folder is added and covers what lies below it.
  EXPECT_TRUE(detector->approveFolder("/anything"));
  EXPECT_THAT(heldBack(*detector, "/anything/below"), IsEmpty());
}

TEST_F(FolderInjectionDetectorTest, SubscribedFromStartUntilStoppedOrDestroyed) {
  auto detector = started();
  // started has already called start, so this is the second call, and the count must stay at one.
  detector->start();
  EXPECT_EQ(notifier.subscriptionCount(FOLDER_SELECTION_RESULT), 1u);
  detector->stop();
  EXPECT_EQ(notifier.subscriptionCount(FOLDER_SELECTION_RESULT), 0u);
  // Published after stop, so it is not added and the list still holds just the default entry.
  notifier.publish(folderSelection({H("/late")}));
  EXPECT_THAT(detector->getWhitelist(), ElementsAre(H("/Downloads")));
  detector->start();
  EXPECT_EQ(notifier.subscriptionCount(FOLDER_SELECTION_RESULT), 1u);
  // The detector is subscribed again at this point, so it is its destruction that has to end the
  // subscription.
  detector.reset();
  EXPECT_EQ(notifier.subscriptionCount(FOLDER_SELECTION_RESULT), 0u);
}

// Detections on one thread, additions after the user's answers on another, folder choices on the
// notifier's delivery thread; run under ThreadSanitizer too.
TEST(FolderInjectionDetectorThreads, DetectionsAdditionsAndSelectionResultsOnThreeThreads) {
  // Declared before the notifier and the detector, so that the home, the application folder and
  // its registration outlast both.
  FolderEnvironment env;
  EventNotifier notifier;
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  {
    FolderInjectionDetector detector;
    detector.start();
    constexpr int kEach = 30;
    std::atomic<bool> done{false};
    std::thread detections([&] {
      while (!done.load()) {
        // The default entry is there from the start, so this folder must pass whatever the other
        // threads are adding.
        const InjectionCheck check = detector.findInjectedEntries(downloadRequest(env.home("/Downloads/x")));
        EXPECT_TRUE(check.isAccepted());
        // The result is not checked, as it depends on whether the fourth answer has been added
        // yet; the call reads the whitelist while it is changing.
        detector.findInjectedEntries(downloadRequest(env.home("/answer/3/x")));
      }
    });
    std::thread answers([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(detector.approveFolder(env.home("/answer/" + std::to_string(i))));
    });
    // These folders are added on the delivery thread, so they meet the additions of the answers
    // thread in the same list and the same file.
    for (int i = 0; i < kEach; ++i) notifier.publish(folderSelection({env.home("/chosen/" + std::to_string(i))}));
    answers.join();
    const std::string lastChosen = env.home("/chosen/" + std::to_string(kEach - 1));
    // The last folder published stands for all of them: the test counts on delivery in order, so
    // when it passes, the earlier ones have been added.
    EXPECT_TRUE(pollUntil([&] { return detector.findInjectedFiles("", {lastChosen}).empty(); }));
    done.store(true);
    detections.join();
    // 30 answers, 30 chosen folders and the default entry make 61; an addition lost between the
    // threads would leave fewer.
    EXPECT_EQ(detector.getWhitelist().size(), 2u * kEach + 1);

    // Every folder is in the file as well.
    PathWhitelistConfig file{fileops::FilePath(env.whitelistFile())};
    // Read by a config object of its own while the detector still lives, so the additions must
    // have been saved as they came and not at the end. The file has 60 entries, one less than the
    // list, because the default entry is not written to it.
    file.load();
    EXPECT_EQ(file.getPaths().size(), 2u * kEach);
    EXPECT_THAT(file.getPaths(), Contains(lastChosen));
  }
  // The detector ended with the block above, before the notifier it was subscribed to is
  // unregistered and destroyed.
  ServiceContainer::unregister<IEventNotifier>();
}

}  // namespace
