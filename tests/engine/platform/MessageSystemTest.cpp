// The message system: posting through the event reporter, thresholds, raw text, the default printer,
// delivery of peer records, re-entrant callbacks and posting from engine threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/msg_system.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/sys_wait.h"

namespace {

// Messages are followed from the post to the callback: msg_post_callback filters by severity,
// expands the catalog text and hands it over, while msg_deliver_record takes in records that a
// peer has already written. The callback's user data is a Collector, which notes each call under a
// mutex and can first run an extra step; that is how the re-entrancy tests post, deliver or free
// from inside a callback. The fixture sets up the catalog before a system exists and frees it
// after the system. The last two tests post from engine threads.
const std::string SEP(1, static_cast<char>(MSG_SEP));

// What one callback received. The text is copied so that it can be checked after the callback has
// returned. The length is kept as given, because a post counts the terminator in it and a
// delivered record does not.
struct Call {
  int32_t code;
  int32_t severity;
  std::string text;
  int32_t length;
};

// The message callback's user data in these tests.
struct Collector {
  std::mutex mutex;
  std::vector<Call> calls;
  // Set by create(), so that extra can reach the system from inside the callback.
  msg_system* system = nullptr;
  // What the callback does besides recording, once per call.
  void (*extra)(Collector&, const char* text) = nullptr;
};

void collect(void* user, int32_t code, int32_t severity, const char* text, int32_t length) {
  auto* c = static_cast<Collector*>(user);
  // The extra step must run before the lock is taken: it may post again and so enter this function
  // a second time on the same thread, and std::mutex is not recursive. It also means that nested
  // calls are stored ahead of the call that caused them.
  if (c->extra)
    c->extra(*c, text);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->calls.push_back(Call{code, severity, text, length});
}

class MessageSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    ASSERT_EQ(msg_catalog_init(), 1);
  }
  void TearDown() override {
    // A test that frees the system itself sets system_ to null, which keeps it from being freed
    // twice here.
    if (system_)
      msg_system_free(system_);
    msg_catalog_free();
  }
  // Call this once per test, since TearDown frees only the last system stored. A null callback
  // selects the default printer.
  msg_system* create(int32_t threshold, msg_callback callback = collect) {
    system_ = msg_system_create(threshold, &collector_, callback, nullptr);
    collector_.system = system_;
    return system_;
  }

  Collector collector_;
  msg_system* system_ = nullptr;
};

TEST_F(MessageSystemTest, PostExpandsTheCatalogTextWithItsArguments) {
  ASSERT_NE(create(2), nullptr);
  EXPECT_EQ(msg_post_callback(system_, 9023, 0, "", "", "currentUrl='%s'", "x y"), 1);
  ASSERT_EQ(collector_.calls.size(), 1u);
  const Call& call = collector_.calls[0];
  // At severity 0 the code stands right-aligned in five columns before the text, so 9023 gets one
  // leading blank and 140 gets two. At severity 2 the text comes without its code.
  const std::string expected = " 9023 The URL 'x y' from the URL list has invalid syntax\n";
  EXPECT_EQ(call.code, 9023);
  EXPECT_EQ(call.severity, 0);
  EXPECT_EQ(call.text, expected);
  EXPECT_EQ(call.length, static_cast<int32_t>(expected.size()) + 1);  // the render's size counts the NUL
}

TEST_F(MessageSystemTest, ThresholdPassesOnlySeveritiesUpToIt) {
  ASSERT_NE(create(2), nullptr);
  // The post at severity 3 returns 1 as well, although threshold 2 drops it: the result does not
  // tell whether the callback ran. Four posts give three calls.
  for (int32_t severity = 0; severity <= 3; ++severity)
    EXPECT_EQ(msg_post_callback(system_, 140, severity, "", "", ""), 1);
  ASSERT_EQ(collector_.calls.size(), 3u);
  EXPECT_EQ(collector_.calls[0].text, "  140 complete\n");
  EXPECT_EQ(collector_.calls[2].text, "complete\n");
}

TEST_F(MessageSystemTest, ImproperFormatPostsNothing) {
  ASSERT_NE(create(3), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(msg_post_callback(system_, 9023, 0, "", "", "currentUrl="), 1);
  EXPECT_EQ(msg_post_callback(system_, 9023, 0, "", "", "currentUrl='open"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Improper message format submitted for MSGID '9023'"), std::string::npos);
  EXPECT_TRUE(collector_.calls.empty());
}

TEST_F(MessageSystemTest, RawTextIsPostedWithoutConversionAndEndsInOneLineFeed) {
  ASSERT_NE(create(3), nullptr);
  // With this code the last string is the text itself and not a format, so %s stays as it is and
  // no value is passed for it.
  msg_post_callback(system_, MSG_CODE_RAW_TEXT, 2, "", "", "100% raw %s");
  msg_post_callback(system_, MSG_CODE_RAW_TEXT, 2, "", "", "ends\n");
  msg_post_callback(system_, MSG_CODE_RAW_TEXT, 2, "", "", "");
  ASSERT_EQ(collector_.calls.size(), 3u);
  // A line feed is added only where the text does not already end with one, so empty text becomes
  // a lone line feed.
  EXPECT_EQ(collector_.calls[0].text, "100% raw %s\n");
  EXPECT_EQ(collector_.calls[1].text, "ends\n");
  EXPECT_EQ(collector_.calls[2].text, "\n");
}

TEST_F(MessageSystemTest, TextLongerThanTheRenderBufferArrivesCutWithinItsLength) {
  ASSERT_NE(create(3), nullptr);
  const std::string long_text(40000, 't');
  msg_post_callback(system_, MSG_CODE_RAW_TEXT, 2, "", "", long_text.c_str());
  ASSERT_EQ(collector_.calls.size(), 1u);
  const Call& call = collector_.calls[0];
  // One byte of the render buffer goes to the terminator. The last four characters that remain are
  // three dots and the line feed, so a reader can see that the text was cut.
  EXPECT_EQ(call.text.size(), static_cast<std::size_t>(MSG_RENDER_SIZE) - 1);
  EXPECT_EQ(call.text.substr(call.text.size() - 4), "...\n");
  // The length never reaches past the text that is there.
  EXPECT_LE(call.length, MSG_RENDER_SIZE);
}

TEST_F(MessageSystemTest, SystemWithoutItsSecondHalfPostsNothing) {
  // msg_init leaves out what msg_system_create adds, so there is no way to hand a text on and the
  // post returns 0. A filtered or refused post on a full system returns 1. This system is not the
  // fixture's, so the test has to free it.
  msg_system* bare = msg_init(3);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(msg_post_callback(bare, 140, 0, "", "", ""), 0);
  EXPECT_EQ(std::string(bare->raw->source).empty(), false);
  EXPECT_STREQ(bare->raw->information, "unknown source information");
  msg_system_free(bare);
}

TEST_F(MessageSystemTest, DefaultPrinterWritesToStandardOutputUpToInformation) {
  ASSERT_NE(create(3, nullptr), nullptr);
  testing::internal::CaptureStdout();
  msg_post_callback(system_, 140, 2, "", "", "");
  msg_post_callback(system_, 140, 3, "", "", "");  // debug: passes the threshold, not the printer
  msg_post_callback(system_, 9023, 0, "", "", "currentUrl='%s'", "u");
  const std::string out = testing::internal::GetCapturedStdout();
  // The length given for a post counts the terminator, but the printer must not write it: a NUL in
  // the output would fail this comparison.
  EXPECT_EQ(out, "complete\n 9023 The URL 'u' from the URL list has invalid syntax\n");
  EXPECT_EQ(system_->stream, stderr);  // switched back after the post
}

TEST_F(MessageSystemTest, PeerRecordsAreExpandedOrDeliveredUnchanged) {
  ASSERT_NE(create(3), nullptr);
  // The code decides what the callback gets. 41137 has a catalog text and is expanded with
  // server=srv, while 60159 has none and its record passes through byte for byte, separators
  // included. Text without a record comes with code 0 and severity -1, the values the field
  // readers give for fields they cannot find.
  const std::string known =
      "_ms=peer" + SEP + "_si=agent" + SEP + "_mid=41137" + SEP + "_sev=0" + SEP + "server=srv" + SEP + "\n";
  const std::string unknown = "_ms=peer" + SEP + "_mid=60159" + SEP + "_sev=1" + SEP + "\n";
  msg_deliver_record(system_, known.c_str());
  msg_deliver_record(system_, unknown.c_str());
  msg_deliver_record(system_, "no record at all");
  ASSERT_EQ(collector_.calls.size(), 3u);
  EXPECT_EQ(collector_.calls[0].text, "41137 The control channel to 'srv' has failed.\n");
  EXPECT_EQ(collector_.calls[0].length, static_cast<int32_t>(collector_.calls[0].text.size()));
  EXPECT_EQ(collector_.calls[0].code, 41137);
  EXPECT_EQ(collector_.calls[0].severity, 0);
  EXPECT_EQ(collector_.calls[1].text, unknown);
  EXPECT_EQ(collector_.calls[1].code, 60159);
  EXPECT_EQ(collector_.calls[2].text, "no record at all");
  EXPECT_EQ(collector_.calls[2].code, 0);
  EXPECT_EQ(collector_.calls[2].severity, -1);
}

TEST_F(MessageSystemTest, ALineFeedInAnArgumentComesOutOfTheExpansionAsALineFeed) {
  ASSERT_NE(create(3), nullptr);
  // Inside the record the line feed travels as the byte FF; the expansion has to turn it back.
  msg_post_callback(system_, 60148, 2, "", "", "msg='%s'", "first\nsecond");
  ASSERT_EQ(collector_.calls.size(), 1u);
  EXPECT_EQ(collector_.calls[0].text, "first\nsecond\n");
}

TEST_F(MessageSystemTest, CallbackMayPostAndDeliverAgainWithoutLosingItsText) {
  ASSERT_NE(create(3), nullptr);
  // A lambda converts to the plain function pointer in extra only if it captures nothing, so the
  // results go into a static. It outlives a single run of the test, hence the clear().
  static std::vector<std::string> seen_after;
  seen_after.clear();
  collector_.extra = [](Collector& c, const char* text) {
    // This ends the recursion: the inner texts do not contain "outer", so the nested calls return
    // here.
    if (std::strstr(text, "outer") == nullptr)
      return;
    const std::string before = text;
    msg_post_callback(c.system, 60148, 2, "", "", "msg='%s'", "inner post");
    const std::string record =
        "_ms=p" + SEP + "_mid=60148" + SEP + "_sev=2" + SEP + "msg=inner delivery" + SEP + "\n";
    msg_deliver_record(c.system, record.c_str());
    // text still points to what the outer callback was given, so comparing it with the copy shows
    // whether the nested post or delivery wrote over it.
    seen_after.push_back(before == text ? "kept" : "overwritten");
  };
  msg_post_callback(system_, 60148, 2, "", "", "msg='%s'", "outer post");
  const std::string record =
      "_ms=p" + SEP + "_mid=60148" + SEP + "_sev=2" + SEP + "msg=outer delivery" + SEP + "\n";
  msg_deliver_record(system_, record.c_str());
  EXPECT_EQ(seen_after, (std::vector<std::string>{"kept", "kept"}));
  // Each outer message leaves three calls: the inner post, the inner delivery and then itself. The
  // outer texts are therefore at indexes 2 and 5.
  ASSERT_EQ(collector_.calls.size(), 6u);
  EXPECT_EQ(collector_.calls[2].text, "outer post\n");
  EXPECT_EQ(collector_.calls[5].text, "outer delivery\n");
}

TEST_F(MessageSystemTest, FreeingTheSystemInsideItsOwnCallbackIsSafe) {
  ASSERT_NE(create(3), nullptr);
  collector_.extra = [](Collector& c, const char*) {
    // The post that led here is still running and uses the system after the callback returns, so
    // the release has to wait until that post ends.
    msg_system_free(c.system);
    // The collector belongs to the fixture, not to the system, so it can still be written. Without
    // this, another call would free the system again.
    c.extra = nullptr;
  };
  EXPECT_EQ(msg_post_callback(system_, 140, 2, "", "", ""), 1);
  system_ = nullptr;  // freed when the post returned
  EXPECT_EQ(collector_.calls.size(), 1u);
}

// Posting from an engine thread (128 KB stack) with a callback that itself uses a good part of it.
struct ThreadPost {
  msg_system* system;
  std::atomic<int> calls{0};
};

void stack_hungry_callback(void* user, int32_t, int32_t, const char* text, int32_t) {
  // The array takes 48 KB of the thread's stack. volatile keeps its writes from being optimised
  // away, and a step of 512 bytes touches each memory page in it, so a stack that is too small
  // shows up here.
  volatile char scratch[48 * 1024];
  for (std::size_t i = 0; i < sizeof scratch; i += 512)
    scratch[i] = text[0];
  // The text of 9023 starts with a blank because the code is padded to five columns, so only calls
  // with the expected first character are counted.
  static_cast<ThreadPost*>(user)->calls += scratch[0] == ' ' ? 1 : 0;
}

int32_t post_from_engine_thread(void* user) {
  auto* post = static_cast<ThreadPost*>(user);
  for (int i = 0; i < 3; ++i)
    msg_post_callback(post->system, 9023, 0, "", "", "currentUrl='%s'", "http://x");
  return 0;
}

TEST_F(MessageSystemTest, PostingFromAnEngineThreadWithAStackHungryCallback) {
  ThreadPost post;
  // create() would pass the Collector as user data, but this callback needs the ThreadPost. The
  // system is therefore kept outside the fixture and freed at the end of the test.
  post.system = msg_system_create(2, &post, stack_hungry_callback, nullptr);
  ASSERT_NE(post.system, nullptr);
  const int32_t slot = sys_thread_create(post_from_engine_thread, &post);
  ASSERT_GE(slot, 0);
  int32_t exit_code = -1;
  // The thread holds a pointer to post, a local of this test, so it must have ended before the
  // count is read and the system is freed.
  ASSERT_EQ(sys_thread_join(slot, &exit_code, SYS_INFINITE), SYS_WAIT_OBTAINED);
  EXPECT_EQ(post.calls.load(), 3);
  msg_system_free(post.system);
}

TEST_F(MessageSystemTest, PostsFromSeveralThreadsEachGetTheirOwnText) {
  ASSERT_NE(create(3), nullptr);
  struct Worker {
    msg_system* system;
    int id;
  };
  auto body = [](void* user) -> int32_t {
    auto* w = static_cast<Worker*>(user);
    for (int i = 0; i < 200; ++i)
      msg_post_callback(w->system, 60148, 2, "", "", "msg='w%d-%d'", w->id, i);
    return 0;
  };
  // The threads get pointers into this array, so it has to last until the joins below are done.
  Worker workers[3] = {{system_, 0}, {system_, 1}, {system_, 2}};
  int32_t slots[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(slots[i] = sys_thread_create(body, &workers[i]), 0);
  for (int32_t slot : slots)
    ASSERT_EQ(sys_thread_join(slot, nullptr, SYS_INFINITE), SYS_WAIT_OBTAINED);
  // Three threads with 200 posts each. The list is read without the mutex because the threads have
  // been joined.
  ASSERT_EQ(collector_.calls.size(), 600u);
  // Holds the number expected next from each thread. Posts of different threads may mix, but
  // within one thread a lost, doubled or swapped post breaks the count.
  int next[3] = {0, 0, 0};
  for (const Call& call : collector_.calls) {
    int id = -1, i = -1;
    ASSERT_EQ(std::sscanf(call.text.c_str(), "w%d-%d\n", &id, &i), 2) << call.text;
    ASSERT_TRUE(id >= 0 && id < 3);
    EXPECT_EQ(i, next[id]++);  // each thread's posts arrive whole and in its order
  }
}

}  // namespace
