/*
 * Checks the detector that compares the paths of an upload request with the files the user chose
 * for the same page. Selections reach it through a notifier or straight through recordSelection,
 * deletions through onFilesDeleted. The requests are JSON texts built by uploadRequest, and each
 * answer is judged by its outcome, its refusal reason and its list of unchosen paths. The
 * fixture's notifier delivers before publish returns, so those tests can look at once, while the
 * thread test uses EventNotifier and has to poll. Published selections are received only between
 * start and stop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "config/JsonValueHelper.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "portal/FileInjectionDetector.h"
#include "portal/MessageParser.h"
#include "tests/portal/InlineEventNotifier.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Refusal = InjectionCheck::Refusal;

// The filelist text is stored as given, so a test can also send a text that is no JSON array or no
// JSON at all.
UserCommandMessage selection(const std::string& originator, const std::string& filelist) {
  UserCommandMessage message(FILE_SELECTION_RESULT);
  message.setValue(UserCommandKeys::ORIGINATOR_KEY, originator);
  message.setValue(UserCommandKeys::FILE_LIST_KEY, filelist);
  return message;
}

// A JSON array text of the paths, as the desktop user interface sends a selection.
std::string arrayText(const std::vector<std::string>& paths) {
  return JsonValueHelper::compactText(JsonValueHelper::toJsonArray(paths));
}

// An upload request of `originator` whose engine property "files" is `files`.
MessagingService::SessionMessage uploadRequest(const std::string& originator, const Json::Value& files) {
  // The content is JSON inside a string, so the detector has to parse it again. A text with a NUL
  // must arrive here as std::string, which keeps its length so that the NUL is written as an
  // escape; a const char* would end at the NUL.
  Json::Value content(Json::objectValue);
  content[MessageParser::FILES_KEY] = files;
  MessagingService::SessionMessage request;
  request.originator = originator;
  // The refusal lines of the log carry this id and the originator; the tests look for "Request m-1
  // of A".
  request.messageid = "m-1";
  request.context = "upload";
  request.content = JsonValueHelper::compactText(content);
  return request;
}

// {"filelist": [{"path": p}, ...]}, the page's "filesdeletedevent" content.
std::string deletedContent(const std::vector<std::string>& paths) {
  Json::Value content(Json::objectValue);
  // Made an array first, so that an empty list of paths gives [] and not null. In the loop, append
  // returns a reference to the new object, whose "path" is then filled in.
  content["filelist"] = Json::Value(Json::arrayValue);
  for (const std::string& path : paths) content["filelist"].append(Json::Value(Json::objectValue))["path"] = path;
  return JsonValueHelper::compactText(content);
}

// The detectors are locals of the tests, so they are destroyed, and with that unsubscribed, before
// the notifier and the capture of the fixture.
class FileInjectionDetectorTest : public ::testing::Test {
 protected:
  // Some tests look for the lines that report a handled message and its content; the debug level
  // keeps them from being filtered out.
  FileInjectionDetectorTest() { logger::get_logger("FileInjectionDetector")->set_level(logger::debug); }

  // start looks the notifier up in the ServiceContainer and throws without one, so this works only
  // while one is registered.
  std::unique_ptr<FileInjectionDetector> started(std::uint32_t capacity) {
    auto detector = std::make_unique<FileInjectionDetector>(capacity);
    detector->start();
    return detector;
  }

  InlineEventNotifier notifier;
  LineCapture capture;
};

// Each case replays its steps on a fresh detector and then asks its queries. An entry belongs to
// one originator, and a new originator takes the place of the oldest entry when the ring is full.
// With capacity 2 and the selections A, B, A, C, the second A adds to A's entry without making it
// younger, so C replaces A and B still passes.
TEST_F(FileInjectionDetectorTest, SelectionsOfThePagesShareOneRingOfFixedCapacity) {
  struct Step {
    enum { select, remove } kind;
    std::string originator;
    std::string payload;  // the selection's "filelist" text, or the "filesdeletedevent" content
  };
  // `requested` may be unordered and hold duplicates; `injected` is the exact answer, ascending by
  // bytes with each path once. For B, {/z, /d/a.txt, /z} gives {/d/a.txt, /z}.
  struct Query {
    std::string originator;
    std::vector<std::string> requested;
    std::vector<std::string> injected;
  };
  struct Case {
    const char* name;
    std::uint32_t capacity;
    std::vector<Step> steps;
    std::vector<Query> queries;
  };
  // The order in the comparison case follows from byte values: 'D' comes before 'd', and after
  // "/data/" a '.' (46) comes before '/' (47) and 'a' (97). The array [7, "/c", null, ["/n"]]
  // yields just "/c": elements that are no texts are skipped, and a nested array is not searched.
  const Case cases[] = {
      {"all chosen pass, an unknown page gets all its files once each, ascending",
       10,
       {{Step::select, "A", arrayText({"/d/b.txt", "/d/a.txt"})}},
       {{"A", {"/d/a.txt", "/d/b.txt"}, {}}, {"B", {"/z", "/d/a.txt", "/z"}, {"/d/a.txt", "/z"}}}},
      {"comparison is exact",
       10,
       {{Step::select, "A", arrayText({"/data/a.txt"})}},
       {{"A", {"/data/a.txt"}, {}},
        {"A", {"/Data/a.txt", "/data//a.txt", "/data/./a.txt", "/data/a.txt "},
         {"/Data/a.txt", "/data/./a.txt", "/data//a.txt", "/data/a.txt "}},
        {"a", {"/data/a.txt"}, {"/data/a.txt"}}}},
      {"with two places, A gives way to C and B stays",
       2,
       {{Step::select, "A", arrayText({"/a"})},
        {Step::select, "B", arrayText({"/b"})},
        {Step::select, "C", arrayText({"/c"})}},
       {{"A", {"/a"}, {"/a"}}, {"B", {"/b"}, {}}, {"C", {"/c"}, {}}}},
      {"a second selection merges and the entry keeps its age",
       2,
       {{Step::select, "A", arrayText({"/x"})},
        {Step::select, "B", arrayText({"/b"})},
        {Step::select, "A", arrayText({"/y", "/x"})},
        {Step::select, "C", arrayText({"/c"})}},
       {{"A", {"/x", "/y"}, {"/x", "/y"}}, {"B", {"/b"}, {}}, {"C", {"/c"}, {}}}},
      {"merged entry {x, y}",
       3,
       {{Step::select, "A", arrayText({"/x"})}, {Step::select, "A", arrayText({"/y"})}},
       {{"A", {"/x", "/y"}, {}}}},
      {"deleted files of an unknown page change nothing",
       10,
       {{Step::select, "A", arrayText({"/a"})}, {Step::remove, "B", deletedContent({"/a"})}},
       {{"A", {"/a"}, {}}, {"B", {"/a"}, {"/a"}}}},
      {"deleting every path leaves an empty entry that keeps its place",
       2,
       {{Step::select, "A", arrayText({"/a", "/b"})},
        {Step::select, "B", arrayText({"/c"})},
        {Step::remove, "A", deletedContent({"/a", "/b", "/never"})},
        {Step::select, "C", arrayText({"/d"})}},
       {{"A", {"/a", "/b"}, {"/a", "/b"}}, {"B", {"/c"}, {}}, {"C", {"/d"}, {}}}},
      {"deleting some paths keeps the others; unreadable deletions remove nothing",
       10,
       {{Step::select, "A", arrayText({"/a", "/b"})},
        {Step::remove, "A", deletedContent({"/a"})},
        {Step::remove, "A", "not json"},
        {Step::remove, "A", "{\"filelist\":\"/b\"}"}},
       {{"A", {"/a", "/b"}, {"/a"}}}},
      {"capacity 0 reports everything",
       0,
       {{Step::select, "A", arrayText({"/a"})}},
       {{"A", {"/a", "/b"}, {"/a", "/b"}}}},
      {"a filelist that is no array of texts: no paths for a new page, an old entry unchanged",
       3,
       {{Step::select, "A", arrayText({"/a"})},
        {Step::select, "A", "{\"path\":\"/z\"}"},
        {Step::select, "A", "not json"},
        {Step::select, "B", "\"/b\""},
        {Step::select, "C", "[7, \"/c\", null, [\"/n\"]]"}},
       {{"A", {"/a"}, {}}, {"B", {"/b"}, {"/b"}}, {"C", {"/c", "/n"}, {"/n"}}}},
      {"a selection without originator is kept under the empty one",
       10,
       {{Step::select, "", arrayText({"/a"})}},
       {{"", {"/a"}, {}}, {"A", {"/a"}, {"/a"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built per case: the previous detector was destroyed at the end of its iteration, so its
    // entries and its subscription do not carry over.
    const auto detector = started(c.capacity);
    for (const Step& step : c.steps) {
      // Selections take the route of the subscription. Deletions are a direct call with the
      // content first and the originator second; both are strings, so swapping them would still
      // compile.
      if (step.kind == Step::select)
        notifier.publish(selection(step.originator, step.payload));
      else
        detector->onFilesDeleted(step.payload, step.originator);
    }
    for (const Query& q : c.queries) {
      // Every path gets a closing line feed, the last one too. That final line feed must not count
      // as a further empty path, or the first query of page A would report "" instead of being
      // accepted.
      std::string lines;
      for (const std::string& path : q.requested) lines += path + "\n";
      const InjectionCheck check = detector->findInjectedEntries(uploadRequest(q.originator, lines));
      EXPECT_EQ(check.isAccepted(), q.injected.empty()) << q.originator;
      EXPECT_THAT(check.paths(), ElementsAreArray(q.injected)) << q.originator;
      // The same question without a request text: the braces build a set, so order and duplicates
      // are gone before the call, and the answer must still equal that for the request.
      EXPECT_THAT(detector->findInjectedFiles(q.originator, {q.requested.begin(), q.requested.end()}),
                  ElementsAreArray(q.injected))
          << q.originator;
    }
  }
}

// A refusal is an outcome of its own, apart from "injected": it has a reason but no paths, so a
// caller that looked just at an empty paths() would take it for a pass.
TEST_F(FileInjectionDetectorTest, RequestsThatCannotBeReadAreRefusedNeverAccepted) {
  const auto detector = started(10);
  // With /a chosen, the rows that name /a fail because of their form and not for want of a
  // selection.
  detector->recordSelection("A", {"/a"});
  struct Case {
    std::string content;
    Refusal refusal;
  };
  const std::string key = MessageParser::FILES_KEY;
  // The content must be a JSON object, otherwise it is unparsable, even if it is valid JSON such
  // as null, an array or a bare text. Within an object, a missing key, an empty text and a value
  // that is no text all count as noPaths: ["/a"] under the right key is refused although /a was
  // chosen.
  const Case cases[] = {
      {"not json", Refusal::unparsable},
      {"", Refusal::unparsable},
      {"null", Refusal::unparsable},
      {"[\"/a\"]", Refusal::unparsable},
      {"\"/a\"", Refusal::unparsable},
      {"{}", Refusal::noPaths},
      {"{\"" + key + "\":\"\"}", Refusal::noPaths},
      {"{\"" + key + "\":null}", Refusal::noPaths},
      {"{\"" + key + "\":[\"/a\"]}", Refusal::noPaths},
      {"{\"" + key + "\":{\"path\":\"/a\"}}", Refusal::noPaths},
      {"{\"com.tessarin.interactivetransfer.engine.file\":\"/a\"}", Refusal::noPaths},
  };
  for (const Case& c : cases) {
    // Built for its originator and id; the content is then replaced by the raw text of the row.
    MessagingService::SessionMessage request = uploadRequest("A", "");
    request.content = c.content;
    const InjectionCheck check = detector->findInjectedEntries(request);
    EXPECT_TRUE(check.isRefused()) << c.content;
    EXPECT_EQ(check.refusal(), c.refusal) << c.content;
    EXPECT_THAT(check.paths(), IsEmpty()) << c.content;
  }
  // The refusal line names the request, never its content.
  EXPECT_TRUE(capture.hasLineContaining("Request m-1 of A refused: the request names no paths"));
  // The key in the last row ends with this text and its closing quote, so a match would mean that
  // the content had been logged.
  EXPECT_FALSE(capture.hasLineContaining("engine.file\""));

  // The same recorded selection still lets a readable request through.
  EXPECT_TRUE(detector->findInjectedEntries(uploadRequest("A", "/a")).isAccepted());
  // A readable request whose only line is empty names the empty path, which nobody chose.
  const InjectionCheck empty = detector->findInjectedEntries(uploadRequest("A", "\n"));
  // Unlike an empty files text, which is refused as noPaths, this one has a line, so the outcome
  // is an ordinary path missing from the selection.
  EXPECT_TRUE(empty.isInjected());
  EXPECT_THAT(empty.paths(), ElementsAre(""));
}

// A path is checked as the transfer reads it: its files text ends at a NUL for the system, names end
// at the transfer's separators (a carriage return, "\\n", "\n" of two characters) and are cut to
// the transfer's buffer.
// Every row is a path that is the user's own byte for byte, and that the transfer would read as
// another one (or a list that ends early): never accepted.
TEST_F(FileInjectionDetectorTest, PathsTheTransferReadsOtherwiseAreNeverAccepted) {
  // The length is given because the literal alone would end at the NUL: 15 bytes before it, the
  // NUL itself and 20 after it make 36.
  const std::string nulPath = std::string("/home/ann/a.txt\0/../../../etc/shadow", 36);
  const std::string longPath = "/home/ann/" + std::string(1100, 'n') + "/f.txt";
  // The prefix "/home/ann/" has 10 bytes, so this path has exactly kLongestTransferPath bytes and
  // cutPath one more. The pair pins down on which side of the limit the refusal begins.
  const std::string longestRead = "/home/ann/" + std::string(BaseInjectionDetector::kLongestTransferPath - 10, 'n');
  const std::string cutPath = longestRead + "n";
  // `chosen` is recorded first, `files` is the text of the request. `refusal` is none unless the
  // outcome is refused, and `injected` is filled only when the outcome is injected.
  struct Case {
    const char* name;
    std::vector<std::string> chosen;
    std::string files;
    InjectionCheck::Outcome outcome;
    Refusal refusal;
    std::vector<std::string> injected;
  };
  using Outcome = InjectionCheck::Outcome;
  // The separators cut chosen names into pieces nobody chose: notes\new.txt becomes "notes" and
  // "ew.txt", as the 'n' belongs to the separator. In x\\ny.txt all three characters go; splitting
  // at the last two alone would leave a backslash behind the x. In the CR LF row, the name with
  // its CR was chosen but the name without it is read; b.txt passes, and the empty piece between
  // CR and LF is not reported.
  const Case cases[] = {
      {"two chosen lines pass", {"/home/ann/a.txt", "/home/ann/b.txt"}, "/home/ann/a.txt\n/home/ann/b.txt",
       Outcome::accepted, Refusal::none, {}},
      {"a NUL ends the list for the transfer", {"/home/ann/a.txt"}, nulPath, Outcome::refused, Refusal::fileNul, {}},
      {"a chosen path holding a NUL", {nulPath}, nulPath, Outcome::refused, Refusal::fileNul, {}},
      {"a NUL after a line feed", {"/home/ann/a.txt"}, std::string("/home/ann/a.txt\n\0", 17), Outcome::refused,
       Refusal::fileNul, {}},
      {"a backslash and 'n' in a chosen name names its folder", {"/home/ann/notes\\new.txt"},
       "/home/ann/notes\\new.txt", Outcome::injected, Refusal::none, {"/home/ann/notes", "ew.txt"}},
      {"the three-character separator in a chosen name", {"/home/ann/x\\\\ny.txt"}, "/home/ann/x\\\\ny.txt",
       Outcome::injected, Refusal::none, {"/home/ann/x", "y.txt"}},
      {"a carriage return in a chosen name", {"/home/ann/x\ry.txt"}, "/home/ann/x\ry.txt", Outcome::injected,
       Refusal::none, {"/home/ann/x", "y.txt"}},
      {"CR LF lines: the transfer reads the names without the CR", {"/home/ann/a.txt\r", "/home/ann/b.txt"},
       "/home/ann/a.txt\r\n/home/ann/b.txt", Outcome::injected, Refusal::none, {"/home/ann/a.txt"}},
      {"a chosen path longer than the transfer reads", {longPath}, longPath, Outcome::refused, Refusal::fileTooLong, {}},
      {"the longest path the transfer reads whole", {longestRead}, longestRead, Outcome::accepted, Refusal::none, {}},
      {"one byte more", {cutPath}, cutPath, Outcome::refused, Refusal::fileTooLong, {}},
  };
  for (const Case& c : cases) {
    // A new detector for each row, because selections of one page are merged and a path chosen for
    // an earlier row could let a later one pass.
    const auto detector = started(10);
    detector->recordSelection("A", c.chosen);
    const InjectionCheck check = detector->findInjectedEntries(uploadRequest("A", c.files));
    EXPECT_EQ(check.outcome(), c.outcome) << c.name;
    EXPECT_EQ(check.refusal(), c.refusal) << c.name;
    EXPECT_THAT(check.paths(), ElementsAreArray(c.injected)) << c.name;
    detector->stop();
  }
  EXPECT_TRUE(capture.hasLineContaining("Request m-1 of A refused: a file path holds a NUL character"));
}

// The size and metadata replies read a path only when findInjectedFiles reports none: a path holding
// a NUL (which the system reads up to the NUL) is reported even when a selection held it.
TEST_F(FileInjectionDetectorTest, SinglePathsHoldingANulAreAlwaysReported) {
  const auto detector = started(10);
  const std::string nulPath = std::string("/home/ann/a.txt\0/../b", 21);
  // The text of a single NUL is recorded as well; it is one byte long and so differs from the
  // empty path.
  detector->recordSelection("A", {"/home/ann/a.txt", nulPath, std::string("\0", 1)});
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> injected;
  };
  // findInjectedFiles has no refusal to give, so a path with a NUL comes back as an injected one.
  // Just that path is listed: in the last row the chosen /home/ann/a.txt beside it is not.
  const Case cases[] = {
      {{"/home/ann/a.txt"}, {}},
      {{nulPath}, {nulPath}},
      {{std::string("\0", 1)}, {std::string("\0", 1)}},
      {{"/home/ann/a.txt", nulPath}, {nulPath}},
  };
  for (const Case& c : cases) {
    const BaseInjectionDetector::PathSet requested(c.requested.begin(), c.requested.end());
    EXPECT_THAT(detector->findInjectedFiles("A", requested), ElementsAreArray(c.injected)) << c.requested.size();
  }
}

TEST_F(FileInjectionDetectorTest, SubscribedFromStartUntilStoppedOrDestroyed) {
  auto detector = std::make_unique<FileInjectionDetector>(10);
  // Nothing is subscribed yet, so this selection is lost: the one read after start holds /a
  // without /early.
  notifier.publish(selection("A", arrayText({"/early"})));
  EXPECT_EQ(notifier.subscriptionCount(FILE_SELECTION_RESULT), 0u);

  detector->start();
  // A second start must not subscribe again, or each selection would be handled twice.
  detector->start();
  EXPECT_EQ(notifier.subscriptionCount(FILE_SELECTION_RESULT), 1u);
  notifier.publish(selection("A", arrayText({"/a"})));
  EXPECT_THAT(detector->getSelection("A"), ElementsAre("/a"));
  EXPECT_TRUE(capture.hasLineContaining("handling message: File selection result"));
  EXPECT_TRUE(capture.hasLineContaining("content: [\"/a\"]"));

  // stop ends the subscription but keeps what was recorded, so /a is still there and /late is not.
  detector->stop();
  EXPECT_EQ(notifier.subscriptionCount(FILE_SELECTION_RESULT), 0u);
  notifier.publish(selection("A", arrayText({"/late"})));
  EXPECT_THAT(detector->getSelection("A"), ElementsAre("/a"));

  detector->start();
  EXPECT_EQ(notifier.subscriptionCount(FILE_SELECTION_RESULT), 1u);
  // Destruction has to unsubscribe too; a callback left in the notifier would reach a destroyed
  // object.
  detector.reset();
  EXPECT_EQ(notifier.subscriptionCount(FILE_SELECTION_RESULT), 0u);
}

TEST_F(FileInjectionDetectorTest, StartWithoutNotifierFails) {
  ServiceContainer::unregister<IEventNotifier>();
  // The constructor does not need the notifier. The lookup is made in start, and its failure
  // reaches the caller as std::out_of_range.
  FileInjectionDetector detector(10);
  EXPECT_THROW(detector.start(), std::out_of_range);
  // Put back so that the fixture is torn down with the same registration as in the other tests.
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
}

// Selections arrive on the notifier's thread while one thread checks requests and another removes
// deleted files; run under ThreadSanitizer too.
TEST(FileInjectionDetectorThreads, SelectionsDetectionsAndDeletionsOnThreeThreads) {
  EventNotifier notifier;
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  {
    // Eight places for three pages: no entry is pushed out, so what page-1 holds at the end
    // depends on its own selections and deletions alone.
    FileInjectionDetector detector(8);
    detector.start();
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    std::thread detections([&] {
      while (!done.load()) {
        // Whether /other is chosen at this moment depends on the other threads, so both accepted
        // and injected may come back; the request is readable, so it must not be refused.
        const InjectionCheck check = detector.findInjectedEntries(uploadRequest("page-1", "/kept\n/other"));
        EXPECT_FALSE(check.isRefused());
      }
    });
    std::thread deletions([&] {
      for (int i = 0; i < kRounds; ++i) detector.onFilesDeleted(deletedContent({"/other"}), "page-1");
    });
    for (int i = 0; i < kRounds; ++i)
      notifier.publish(selection("page-" + std::to_string(i % 3), arrayText({"/kept", "/other"})));
    // A marker: the test counts on delivery in the order of publishing, so once /last is seen, the
    // earlier selections have been handled too and none can bring /other back.
    notifier.publish(selection("page-1", arrayText({"/last"})));
    EXPECT_TRUE(pollUntil([&] { return detector.getSelection("page-1").count("/last") == 1; }));
    deletions.join();
    // The detections run until this flag is set, so it has to come before their join, which would
    // otherwise not return.
    done.store(true);
    detections.join();
    // The deletions and deliveries are over by now, so this last deletion has a fixed result:
    // /other goes, /kept and /last stay.
    detector.onFilesDeleted(deletedContent({"/other"}), "page-1");
    EXPECT_THAT(detector.findInjectedFiles("page-1", {"/kept", "/last", "/other"}), ElementsAre("/other"));
  }
  // The detector went out of scope with the block above, so its subscription ended while the
  // notifier still existed.
  ServiceContainer::unregister<IEventNotifier>();
}

}  // namespace
