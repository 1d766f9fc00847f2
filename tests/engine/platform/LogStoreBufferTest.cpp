// Block-buffered log files: a clean end writes every line, due lines go out at the next line or the
// flusher's pass, a killed process loses at most its last second, a crash writes what was held first,
// and no line is ever cut in two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/log_store.h"
#include "engine/platform/log_store_buffer.h"
#include "engine/platform/sys_thread.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

std::atomic<int64_t> g_now_us{0};
int64_t virtual_clock() { return g_now_us.load(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a file; fails the test on bytes after the last line feed (a line cut in two).
std::vector<std::string> whole_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  EXPECT_EQ(at, text.size()) << "a cut line at the end: " << text.substr(at, 80);
  return lines;
}

// A store of this thread (number 0, so lines start with two blanks) writing into `path`.
struct FileStore {
  explicit FileStore(const std::string& path) {
    fd = fs_open(path.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC | FS_O_BINARY, 0644);
    store = log_store_create();
    log_store_set_sink(store, &sink);
    log_store_attach(store, fd, 1, 0);
  }
  ~FileStore() {
    if (store != nullptr) log_store_free(store, 1);
  }
  void end() {
    log_store_free(store, 1);
    store = nullptr;
  }
  log_store_sink sink{nullptr, nullptr};
  int32_t fd = -1;
  log_store* store = nullptr;
};

class LogStoreBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sys_thread_register(), 0);
    ASSERT_EQ(sys_thread_self_number(), 0);
    g_now_us = 1000000;
    log_store_set_clock(virtual_clock);
  }
  void TearDown() override { log_store_set_clock(nullptr); }

  TempFolder folder_;
  const std::string path_ = folder_.file("trace.log");
};

TEST_F(LogStoreBuffer, CleanEndWritesEveryLineInOrderAndWhole) {
  // Short, block-sized and over-long lines, many blocks' worth, as the file would get them line by line.
  FileStore file(path_);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::size_t size = i % 97 == 0 ? 5000 : static_cast<std::size_t>(i % 300);
    const std::string text = std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26));
    log_store_printf(file.store, 0, "%s", text.c_str());
    const std::string line = "  " + text;
    expected += line.size() > 4096 ? line.substr(0, 4096) + "... (truncated)\n" : line + "\n";
  }
  EXPECT_LT(slurp(path_).size(), expected.size()) << "lines are held in blocks, not written one by one";
  file.end();
  const std::string out = slurp(path_);
  EXPECT_TRUE(out == expected) << out.size() << " bytes of " << expected.size();
  whole_lines(out);
}

TEST_F(LogStoreBuffer, HeldLinesGoOutWhenDueAtTheNextLineOrTheFlushersPass) {
  FileStore file(path_);
  log_store_printf(file.store, 0, "a");
  log_store_printf(file.store, 0, "b");
  g_now_us += LOG_STORE_FLUSH_AGE_MS * 1000 - 1;
  log_store_flush_due();
  EXPECT_EQ(slurp(path_), "");
  g_now_us += 1;
  log_store_flush_due();
  EXPECT_EQ(slurp(path_), "  a\n  b\n");

  log_store_printf(file.store, 0, "c");
  g_now_us += LOG_STORE_FLUSH_AGE_MS * 1000;
  log_store_printf(file.store, 0, "d");  // c is due: written before d is held
  EXPECT_EQ(slurp(path_), "  a\n  b\n  c\n");

  // Nobody writes or calls: the process's flusher writes d once it is due.
  g_now_us += LOG_STORE_FLUSH_AGE_MS * 1000;
  EXPECT_TRUE(pollUntil([&] { return slurp(path_) == "  a\n  b\n  c\n  d\n"; })) << slurp(path_);

  log_store_printf(file.store, 0, "e");
  log_store_flush(file.store);  // the end of a transfer: at once, due or not
  EXPECT_EQ(slurp(path_), "  a\n  b\n  c\n  d\n  e\n");
}

TEST_F(LogStoreBuffer, ANewDescriptorGetsOnlyTheLinesWrittenAfterIt) {
  const std::string second = folder_.file("second.log");
  FileStore file(path_);
  log_store_printf(file.store, 0, "first");
  const int32_t other = fs_open(second.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC | FS_O_BINARY, 0644);
  log_store_attach(file.store, other, 1, 0);
  log_store_printf(file.store, 0, "second");
  log_store_attach(file.store, file.fd, 1, 0);
  EXPECT_EQ(slurp(path_), "  first\n");
  EXPECT_EQ(slurp(second), "  second\n");
  fs_close(other);
}

// The child's half of the next test: lines older than a second, then recent ones, then it waits to be
// killed.
TEST_F(LogStoreBuffer, ChildWritesUntilKilled) {
  const char* path = getenv("TESSARIN_CHILD_LOG");
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of KilledProcessLosesAtMostItsLastSecond";
  FileStore file(path);
  for (int i = 0; i < 2000; ++i) log_store_printf(file.store, 0, "old %d %s", i, std::string(i % 200, 'o').c_str());
  g_now_us += 1000000;
  for (int i = 0; i < 20; ++i) log_store_printf(file.store, 0, "recent %d", i);
  std::ofstream(std::string(path) + ".ready") << "ready";
  for (;;) pause();
}

TEST_F(LogStoreBuffer, KilledProcessLosesAtMostItsLastSecond) {
  TestProgramChild child("LogStoreBuffer.ChildWritesUntilKilled", {"TESSARIN_CHILD_LOG=" + path_});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(pollUntil([&] { return !slurp(path_ + ".ready").empty() || !child.running(); }));
  child.kill();
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const std::vector<std::string> lines = whole_lines(slurp(path_));
  ASSERT_GE(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(lines[i], "  old " + std::to_string(i) + " " + std::string(i % 200, 'o'));
  for (std::size_t i = 2000; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "  recent " + std::to_string(i - 2000));
}

// The child's half of the next test: lines held (none due), then a crash.
TEST_F(LogStoreBuffer, ChildCrashesWithLinesHeld) {
  const char* path = getenv("TESSARIN_CHILD_LOG");
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of ACrashWritesTheHeldLinesFirst";
  FileStore file(path);
  for (int i = 0; i < 100; ++i) log_store_printf(file.store, 0, "held %d", i);
  abort();
}

TEST_F(LogStoreBuffer, ACrashWritesTheHeldLinesFirst) {
  TestProgramChild child("LogStoreBuffer.ChildCrashesWithLinesHeld", {"TESSARIN_CHILD_LOG=" + path_});
  ASSERT_TRUE(child.started());
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "the crash goes on to its default action";
  const std::vector<std::string> lines = whole_lines(slurp(path_));
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "  held " + std::to_string(i));
}

}  // namespace
