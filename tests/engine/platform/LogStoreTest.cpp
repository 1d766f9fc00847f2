// Log stores: line prefixes, admission, the 4095-character cut and its markers, the ring and the
// file and line-function sinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/log_store.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/sys_wait.h"
#include "engine/platform/tecl_callbacks.h"

namespace {

struct Lines {
  log_store_sink sink{this, nullptr};
  std::vector<std::pair<int32_t, std::string>> lines;
};

void record_line(log_store_sink* sink, int32_t channel, const char* line) {
  static_cast<Lines*>(sink->owner)->lines.emplace_back(channel, line);
}

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    store_ = log_store_create();
    ASSERT_NE(store_, nullptr);
    char path[] = "/tmp/log_store_test_XXXXXX";
    const int created = mkstemp(path);
    ASSERT_GE(created, 0);
    ::close(created);
    path_ = path;
    fd_ = fs_open(path, FS_O_WRONLY | FS_O_BINARY);  // an engine descriptor, as the store takes
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    log_store_free(store_, 0);
    fs_close(fd_);
    ::unlink(path_.c_str());
  }

  // Everything the store has written to the file so far, its held block included.
  std::string file() const {
    log_store_flush(store_);
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A store writing to the file (no line function), ring off.
  void to_file(int32_t enabled = 1) {
    log_store_set_sink(store_, &without_function_.sink);
    log_store_attach(store_, fd_, enabled, 0);
  }

  log_store* store_ = nullptr;
  int fd_ = -1;
  std::string path_;
  Lines without_function_;
};

const std::regex kStamp("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\((\\d+)\\) ");

TEST_F(LogStoreTest, PrefixesDependOnFlagsAndThreadNumber) {
  to_file();
  ASSERT_EQ(sys_thread_self_number(), 0) << "the test's thread is the first of the engine layer";
  log_store_printf(store_, 0, "plain %d", 1);
  log_store_printf(store_, LOG_STORE_STAMP, "stamped");
  log_store_control_printf(store_, "control");
  log_store_data_printf(store_, "data");
  log_store_printf(store_, LOG_STORE_DATA | LOG_STORE_CONTROL | LOG_STORE_STAMP, "both tags");
  const std::string out = file();
  std::smatch m;
  const std::regex expected(
      "  plain 1\n(" + std::string("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\(0\\) ") +
      ")stamped\nCONTROL_CHANNEL: control\nDATA_CHANNEL: data\nDATA_CHANNEL: both tags\n");
  EXPECT_TRUE(std::regex_match(out, m, expected)) << out;
}

TEST_F(LogStoreTest, EngineThreadsStampTheirLinesWithTheirNumber) {
  to_file();
  auto body = [](void* user) -> int32_t {
    log_store_printf(static_cast<log_store*>(user), 0, "from a thread");
    return sys_thread_self_number();
  };
  const int32_t slot = sys_thread_create(body, store_);
  ASSERT_GE(slot, 0);
  int32_t number = -1;
  ASSERT_EQ(sys_thread_join(slot, &number, SYS_INFINITE), SYS_WAIT_OBTAINED);
  ASSERT_GT(number, 0);
  const std::string out = file();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kStamp)) << out;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(std::stoi(m[1]), number);
  EXPECT_EQ(m.suffix().str(), "from a thread\n");
}

TEST_F(LogStoreTest, AdmissionNeedsASinkAndHonoursTheEnabledFlag) {
  log_store_attach(store_, fd_, 1, 0);
  log_store_printf(store_, LOG_STORE_ALWAYS, "no sink: ignored even with a file");
  EXPECT_EQ(file(), "");

  to_file(0);
  log_store_printf(store_, 0, "not enabled");
  log_store_text_callback(store_, "text callback");
  log_store_control_printf(store_, "control");
  log_store_printf(store_, LOG_STORE_ALWAYS, "always");
  EXPECT_EQ(file(), "  always\n");
}

// Trace lines of the engine's callback table (tecl_log) reach the store as the store's own lines: the
// same bytes as the store writes for the format and values itself (escaped once, cut once), and
// nothing at all while the store is not enabled, whatever the level of the store was before.
TEST_F(LogStoreTest, CallbackTableLinesAreTheStoresOwnAndNoneWhileNotEnabled) {
  tecl_callbacks callbacks{};
  callbacks.log = {log_store_text_callback, store_};
  const struct {
    const char* name;
    std::string value;
  } cases[] = {{"plain", "value 7"}, {"control characters", "a\x01" "b\rc\td"}, {"longer than a line", std::string(5000, 'y')}};
  to_file(1);
  std::string expected;
  for (const auto& c : cases) {
    const std::size_t before = file().size();
    log_store_text_callback(store_, "%s %d\n", c.value.c_str(), 42);
    const std::string line = file().substr(before);
    ASSERT_FALSE(line.empty()) << c.name;
    tecl_log(&callbacks, "%s %d\n", c.value.c_str(), 42);
    expected += line + line;
  }
  EXPECT_TRUE(file() == expected) << "a line through the table differs from the store's own";
  log_store_attach(store_, fd_, 0, 0);
  tecl_log(&callbacks, "dropped while not enabled");
  log_store_printf(store_, LOG_STORE_ALWAYS, "kept");
  log_store_attach(store_, fd_, 1, 0);
  tecl_log(&callbacks, "taken again");
  EXPECT_TRUE(file() == expected + "  kept\n  taken again\n");
}

TEST_F(LogStoreTest, LineFeedIsAddedOnlyWhenMissing) {
  to_file();
  log_store_printf(store_, 0, "one\n");
  log_store_printf(store_, 0, "two");
  log_store_printf(store_, 0, "%s", "");
  EXPECT_EQ(file(), "  one\n  two\n  \n");
}

TEST_F(LogStoreTest, LongTextsAreCutWithTheTruncationMarker) {
  const std::string text(5000, 'x');
  to_file();
  log_store_printf(store_, 0, "%s", text.c_str());
  const std::string out = file();
  ASSERT_EQ(out.size(), 4096u + 16u);
  EXPECT_EQ(out.substr(0, 2), "  ");
  EXPECT_EQ(out.substr(2, 4094), std::string(4094, 'x'));
  EXPECT_EQ(out.substr(4096), "... (truncated)\n");

  Lines lines;
  lines.sink.line = record_line;
  log_store_set_sink(store_, &lines.sink);
  log_store_control_printf(store_, "%s", text.c_str());
  log_store_printf(store_, 0, "short");
  ASSERT_EQ(lines.lines.size(), 2u);
  EXPECT_EQ(lines.lines[0].first, 1);
  EXPECT_EQ(lines.lines[0].second, "CONTROL_CHANNEL: " + std::string(4076 - 17, 'x') + "... (truncated)\n");
  EXPECT_EQ(lines.lines[1], std::make_pair(0, std::string("  short\n")));
  EXPECT_EQ(file().size(), 4096u + 16u) << "a line function takes the place of the file";
}

TEST_F(LogStoreTest, RingKeepsTheMostRecentCompleteLinesForAFlushingAttach) {
  log_store_set_sink(store_, &without_function_.sink);
  // 1000 lines of 100 bytes each (with prefix, line feed and NUL): 100000 bytes through a 64000 ring.
  const std::string filler(93, 'r');
  for (int i = 0; i < 1000; ++i)
    log_store_printf(store_, 0, "%03d%s", i, filler.c_str());
  EXPECT_EQ(file(), "") << "nothing is written before a file is attached";
  log_store_attach(store_, fd_, 1, 1);
  const std::string out = file();
  ASSERT_FALSE(out.empty());
  // Only whole lines, the newest last, consecutive, and as many as fit in the ring.
  ASSERT_EQ(out.size() % 99, 0u) << out.substr(0, 200);
  const std::size_t count = out.size() / 99;
  EXPECT_EQ(count, 640u);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string line = out.substr(k * 99, 99);
    EXPECT_EQ(line, "  " + std::to_string(1000 - count + k) + filler + "\n");
  }
  // Ring mode stays on after a flushing attach: the next line goes to the file and the ring.
  log_store_printf(store_, 0, "after");
  EXPECT_EQ(file().substr(out.size()), "  after\n");
  EXPECT_EQ(store_->ring_mode, 1);
}

TEST_F(LogStoreTest, RingCutsOverlongLinesAndSurvivesWrappingThem) {
  log_store_set_sink(store_, &without_function_.sink);
  const std::string text(5000, 'y');
  for (int i = 0; i < 40; ++i) {
    log_store_printf(store_, 0, "%s", text.c_str());
    log_store_printf(store_, 0, "small %d", i);
  }
  log_store_attach(store_, fd_, 1, 1);
  const std::string out = file();
  // Every kept long line is its first 4096 characters with the last four turned into "...\n".
  const std::string long_line = "  " + std::string(4090, 'y') + "...\n";
  std::size_t at = 0, longs = 0, smalls = 0;
  while (at < out.size()) {
    if (out.compare(at, long_line.size(), long_line) == 0) {
      at += long_line.size();
      ++longs;
    } else {
      const auto end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      ASSERT_EQ(out.compare(at, 8, "  small "), 0) << out.substr(at, 40);
      at = end + 1;
      ++smalls;
    }
  }
  EXPECT_GT(longs, 10u);
  EXPECT_EQ(out.substr(out.size() - 11), "  small 39\n");
}

TEST_F(LogStoreTest, AttachWithoutFlushDropsTheRingAndStopsIt) {
  log_store_set_sink(store_, &without_function_.sink);
  log_store_printf(store_, 0, "before");
  log_store_attach(store_, fd_, 1, 0);
  EXPECT_EQ(store_->ring_mode, 0);
  log_store_printf(store_, 0, "after");
  log_store_attach(store_, fd_, 1, 1);  // nothing left to flush
  EXPECT_EQ(file(), "  after\n");

  // With ring mode off, no file and no line function, nothing is taken.
  log_store_attach(store_, -1, 1, 0);
  log_store_printf(store_, 0, "lost");
  EXPECT_EQ(file(), "  after\n");
}

// The store's descriptor is the engine's, never the Linux descriptor of the same number: a Linux
// descriptor that happens to carry that number (here a pipe) gets no line and stays open.
TEST_F(LogStoreTest, WritesAndClosesTheEngineDescriptorOnlyWhenAsked) {
  log_store* other = log_store_create();
  ASSERT_NE(other, nullptr);
  const int32_t engine_fd = fs_open(path_.c_str(), FS_O_WRONLY | FS_O_APPEND | FS_O_BINARY);
  ASSERT_GE(engine_fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved = ::fcntl(engine_fd, F_DUPFD_CLOEXEC, 3);  // whatever the process holds there
  ASSERT_NE(::dup3(pipe_fds[1], engine_fd, O_CLOEXEC), -1);
  log_store_sink sink{nullptr, nullptr};
  log_store_set_sink(other, &sink);
  log_store_attach(other, engine_fd, 1, 0);
  log_store_printf(other, 0, "into the file");
  log_store_free(other, 1);
  char byte;
  const ssize_t piped = ::read(pipe_fds[0], &byte, 1);
  const bool still_open = ::fcntl(engine_fd, F_GETFD) != -1;
  if (saved >= 0) ::dup3(saved, engine_fd, O_CLOEXEC);
  else ::close(engine_fd);
  if (saved >= 0) ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(piped, -1) << "a line went to the Linux descriptor " << engine_fd;
  EXPECT_TRUE(still_open) << "the store closed the Linux descriptor " << engine_fd;
  EXPECT_NE(file().find("into the file\n"), std::string::npos);
  EXPECT_EQ(fs_close(engine_fd), -1) << "the engine descriptor was not closed";

  // Not asked: the descriptor stays open.
  log_store* third = log_store_create();
  ASSERT_NE(third, nullptr);
  log_store_attach(third, fd_, 1, 0);
  log_store_free(third, 0);
  EXPECT_EQ(fs_write(fd_, "x", 1), 1);
}

TEST_F(LogStoreTest, LinesFromSeveralThreadsNeverInterleave) {
  to_file();
  auto body = [](void* user) -> int32_t {
    for (int i = 0; i < 300; ++i)
      log_store_data_printf(static_cast<log_store*>(user), "%s", std::string(200, 'a' + i % 26).c_str());
    return 0;
  };
  int32_t slots[4];
  for (int32_t& slot : slots)
    ASSERT_GE(slot = sys_thread_create(body, store_), 0);
  for (int32_t slot : slots)
    ASSERT_EQ(sys_thread_join(slot, nullptr, SYS_INFINITE), SYS_WAIT_OBTAINED);
  const std::string out = file();
  const std::regex line("DATA_CHANNEL: ([a-z])\\1{199}\n");
  std::size_t at = 0, count = 0;
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(at, end + 1 - at), line)) << out.substr(at, end + 1 - at);
    at = end + 1;
    ++count;
  }
  EXPECT_EQ(count, 1200u);
}

}  // namespace
