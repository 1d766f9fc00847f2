// Downloads end to end against the test transfer server: files, an empty file and a folder arrive
// byte for byte with their times; the work file and the checkpoint exist only while a large file is
// in flight; an attempt cut mid-file (by the server, or by killing the client process) resumes behind
// its checkpoint; the peer's wrong count, purge, missing files, name collisions and a full disk.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/fs_file.h"
#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/file_lists.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

// POSIX leaves this declaration to the program. KilledClientResumesAndNeverLeavesAPartialTarget
// copies the list for its child process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// Lies far in the past, so a target that merely got the time of its writing cannot pass for one
// with the source's time.
constexpr time_t kSourceTime = 1500000000;  // the sources' modification time
// Less than the 5,000,000 bytes of the file, so the cut falls in the middle, and the file is large
// enough to have a checkpoint.
constexpr size_t kKillAt = 2000000;         // the killed client's work file stops here

// Letters a to w in steps of 7, shifted by one more every 4099 bytes, so that blocks swapped or
// written at a wrong offset show up. With seed 0, index 0 gives 'a', index 1 'h', and index 4099
// (28693 + 1) % 23 = 13, which is 'n'. Another seed shifts every letter.
std::string pattern(size_t size, int seed = 0) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099 + seed) % 23);
  return text;
}

// A file that cannot be opened reads as an empty string, so a test for an empty file has to check
// its existence separately.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, before the times are set; a later
  // flush would overwrite them.
  std::ofstream(path, std::ios::binary) << content;
  // The access time is 100 seconds before the modification time, so a mix-up of the two would be
  // noticed.
  const timeval times[2] = {{kSourceTime - 100, 0}, {kSourceTime, 0}};
  ::utimes(path.c_str(), times);
}

// lstat does not follow links, so even a dangling link under the name counts as existing.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// A missing file gives -1, which keeps it apart from an empty one with 0.
int64_t size_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Every companion file left anywhere under root.
std::vector<std::string> companions(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("#work_file#", 0) == 0 || name.rfind("#chkpt_file#", 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

// SetUp registers this as the target of engine_test::record_code, and has() searches it through
// engine_test::has_code. The tests then look for single message codes among all those reported.
struct Recorder {
  std::mutex mutex;
  std::vector<int32_t> codes;
  bool has(int32_t code) { return engine_test::has_code(*this, code); }
};

// The session log goes to stderr when TESSARIN_TEST_LOG is set (for a failing run).
int session_log(void*, const char* format, ...) {
  // The environment is looked up once, at the first line logged.
  static const bool shown = getenv("TESSARIN_TEST_LOG") != nullptr;
  if (!shown) return 0;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  return 0;
}

// The session needs a client to notify; these tests judge the result by files, codes and
// statistics, so notifications are ignored.
void on_notify(notify_client_record*, int32_t, void*) {}

// File operations that watch the content's writes: which companions stand beside the file being
// written, and an optional point where writing stops for good (the client "hangs" there until killed).
struct WriteWatch {
  std::mutex mutex;
  std::map<int32_t, std::string> paths;                 // descriptor -> work file (local form)
  std::map<std::string, std::vector<int64_t>> checkpoint_sizes;  // work file -> checkpoint size at each write
  size_t stop_at = 0;                                   // 0: never
  size_t written = 0;

  // The engine passes paths with backslashes, while the tests look up names built with slashes;
  // both must be the same text to match as map keys.
  static std::string local(const char* engine_path) {
    std::string path = engine_path;
    for (char& c : path)
      if (c == '\\') c = '/';
    return path;
  }
  static int32_t open(void* context, const char* path, int32_t flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    // The mode is read whatever the flags say, so every caller has to pass it.
    const int32_t mode = va_arg(arguments, int32_t);
    va_end(arguments);
    const int32_t fd = fs_open(path, flags, mode);
    auto* watch = static_cast<WriteWatch*>(context);
    std::lock_guard<std::mutex> lock(watch->mutex);
    // Failed opens are not recorded. When the system reuses a descriptor number, the new path
    // replaces the old one.
    if (fd >= 0) watch->paths[fd] = local(path);
    return fd;
  }
  static int32_t write(void* context, int32_t fd, const void* buffer, int32_t length) {
    auto* watch = static_cast<WriteWatch*>(context);
    size_t allowed = static_cast<size_t>(length);
    {
      std::lock_guard<std::mutex> lock(watch->mutex);
      const std::string work = watch->paths[fd];
      const std::string base = fs::path(work).filename().string();
      // "#work_file#" is 11 characters long, so the rest is the target's name:
      // "#work_file#large.bin" leads to "#chkpt_file#large.bin" in the same folder.
      const std::string checkpoint = fs::path(work).parent_path().string() + "/#chkpt_file#" + base.substr(11);
      // Noted before the write happens, so the first entry tells whether the checkpoint stood
      // before any content was written; -1 means there was none.
      watch->checkpoint_sizes[work].push_back(size_of(checkpoint));
      // With a stop at 2,000,000 and 1,990,000 bytes written, a write of 32,768 is cut to 10,000.
      // If a write ends exactly at the stop, the next one is allowed 0 bytes. The total runs over
      // all files written through this watch.
      if (watch->stop_at != 0 && watch->written + allowed > watch->stop_at) allowed = watch->stop_at - watch->written;
      watch->written += allowed;
    }
    // The lock ended with the block above, so a thread that pauses below does not hold it. The
    // allowed part is written first, which brings the work file to exactly stop_at bytes.
    const int32_t result = fs_write(fd, buffer, static_cast<int32_t>(allowed));
    // pause() returns after a handled signal, hence the endless loop around it.
    if (allowed < static_cast<size_t>(length))
      for (;;) ::pause();  // the rest never comes: the process is killed here
    return result;
  }
  void install(tecl_file_ops* ops) {
    // The defaults come first, as they fill the whole table; only open and write are then
    // replaced. The watch is passed as the context that both get back, so it must live as long as
    // the session uses these operations.
    session_default_file_ops(ops, this);
    ops->open = open;
    ops->write = write;
  }
};

// Every write through this open fails with "disk full".
int32_t open_full_device(void*, const char*, int32_t, ...) { return fs_open("/dev/full", 0x2); }

struct Attempt {
  // Stays -1 when the session could not be created or did not log on.
  int32_t code = -1;
  manifest_item* restart = nullptr;
  tecl_session_stats stats{};
};

class DownloadSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_test::set_up_session_suite(); }

  // Members are destroyed in reverse order, so the server goes before the folder it serves from.
  TempFolder source;
  TempFolder target;
  std::unique_ptr<TransferServer> server;
  Recorder recorder;
  msg_system* system = nullptr;
  tecl_callbacks callbacks{};
  notify_client_record client{};
  prop_table* properties = nullptr;
  // Restart lists this test has to free. An entry becomes null once its list is handed to another
  // session.
  std::vector<manifest_item*> lists;

  void SetUp() override {
    // The recorder's address is handed over here and again in the client record, so it has to
    // outlive the sessions; each attempt() destroys its own before it returns.
    system = engine_test::report_through_message_system(callbacks, &recorder, engine_test::record_code<Recorder>);
    ASSERT_NE(system, nullptr);
    callbacks.log = {session_log, nullptr};
    callbacks.verbose_log = {session_log, nullptr};
    client = {&recorder, on_notify};
    properties = prop_table_create();
    set("user", "tester");
    set("password", "secret");
    set("mode", "receive");
    set("transport", "tcp");
    set("destination_dir", target.path());
  }

  void TearDown() override {
    for (manifest_item* list : lists) tecl_file_list_free(list);
    prop_table_free(properties);
    msg_system_free(system);
  }

  void set(const std::string& name, const std::string& value) { engine_test::set_property(properties, name, value); }

  // Has to run before attempt(), since the certificate and the port exist only once the server
  // does. The root in the given options is always replaced by the source folder.
  void serve(TransferServerOptions options = {}) {
    options.root = source.path();
    server = std::make_unique<TransferServer>(options);
    set("ca_certificate", server->caCertificatePem());
    set("url_list", "cvtcp://localhost:" + std::to_string(server->port()));
  }

  std::string src(const std::string& name) const { return source.path() + "/" + name; }
  std::string dst(const std::string& name) const { return target.path() + "/" + name; }

  // One attempt of the download, as the SDK runs it; the restart list it hands back stays the test's.
  Attempt attempt(const std::string& files, manifest_item* restart = nullptr, const tecl_file_ops* ops = nullptr) {
    // Creates the session, logs on, transfers on a second thread, waits for the streams and
    // collects the results before destroying the session. A failed creation or logon is reported
    // as a test failure and the code stays -1.
    Attempt result;
    set("files", files);
    tecl_session* session = tecl_session_create(properties, "download", nullptr, &callbacks, &client);
    EXPECT_NE(session, nullptr);
    if (session == nullptr) return result;
    if (ops != nullptr) tecl_session_set_file_ops(session, ops);
    if (restart != nullptr) {
      EXPECT_EQ(tecl_session_set_completion_list(session, restart), 1);
    }
    // The run's own copy of the properties, as the SDK hands it over.
    if (tecl_session_run(session, prop_table_copy(properties)) == TECL_RUN_LOGGED_ON) {
      // The transfer blocks, so it gets its own thread and this one can watch the time limit. That
      // new thread registers with the engine before its first call and unregisters before it ends.
      auto transfer = std::async(std::launch::async, [session] {
        sys_thread_register();
        char host[TECL_SERVER_HOST_BUFFER_SIZE] = "";
        const int32_t code = tecl_session_perform_transfer(session, host);
        sys_thread_unregister();
        return code;
      });
      if (transfer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the download did not end";
        // After the cancel, get() below still waits for the transfer to return; the session must
        // not be destroyed under a running thread.
        tecl_session_cancel(session);
      }
      result.code = transfer.get();
    } else {
      ADD_FAILURE() << "no logon";
    }
    // Streams may still be at work when the transfer call returns. The restart list and the
    // statistics are read only when they are idle, and before the session is gone.
    tecl_session_wait_streams_idle(session);
    result.restart = tecl_session_get_restart_list(session);
    if (result.restart != nullptr) lists.push_back(result.restart);
    tecl_session_get_stats(session, &result.stats);
    tecl_session_destroy(session);
    return result;
  }

  // Hands an earlier attempt's restart list to the next one (which then owns it).
  manifest_item* handOver(manifest_item* list) {
    // Clears the entry so that TearDown does not free a list the next session owns. A null list
    // simply comes back as null, and attempt() then sets none.
    for (auto& kept : lists)
      if (kept == list) kept = nullptr;
    return list;
  }

  // Directions are the server's: sent means from the server to the client. The transcript runs
  // over all attempts against this server, so a count covers them together.
  std::vector<TranscriptEntry> sentElements(int type) const {
    std::vector<TranscriptEntry> found;
    for (const TranscriptEntry& entry : server->transcript().entries())
      if (entry.kind == EntryKind::element && entry.direction == Direction::sent && entry.elementType == type)
        found.push_back(entry);
    return found;
  }
  std::vector<TranscriptEntry> receivedElements(int type) const {
    std::vector<TranscriptEntry> found;
    for (const TranscriptEntry& entry : server->transcript().entries())
      if (entry.kind == EntryKind::element && entry.direction == Direction::received && entry.elementType == type)
        found.push_back(entry);
    return found;
  }
  void expectNoServerFaults() {
    const std::vector<std::string> faults = server->faults();
    // The message is evaluated only when the expectation fails, and then there is a first fault to
    // show.
    EXPECT_TRUE(faults.empty()) << faults.front();
  }
};

TEST_F(DownloadSession, FilesAnEmptyFileAndAFolderArriveWithTheirTimes) {
  const std::string one = pattern(300000);
  const std::string big = pattern(1500000, 3);
  spit(src("one.bin"), one);
  spit(src("empty.txt"), "");
  spit(src("folder/a.txt"), "in the folder");
  spit(src("folder/sub/b.bin"), big);
  set("dir_handling_mode", "full");  // received relative names keep their folders
  serve();
  // The separator is the two characters backslash and n, not a line break.
  const Attempt done = attempt("one.bin\\nempty.txt\\nfolder");
  EXPECT_EQ(done.code, COMPLETION_SUCCESS);
  EXPECT_TRUE(slurp(dst("one.bin")) == one);
  EXPECT_TRUE(exists(dst("empty.txt")));
  EXPECT_EQ(size_of(dst("empty.txt")), 0);
  EXPECT_EQ(slurp(dst("folder/a.txt")), "in the folder");
  EXPECT_TRUE(slurp(dst("folder/sub/b.bin")) == big);
  for (const char* name : {"one.bin", "empty.txt", "folder/a.txt", "folder/sub/b.bin"}) {
    struct stat status {};
    ASSERT_EQ(::stat(dst(name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mtime, kSourceTime) << name;
  }
  EXPECT_TRUE(companions(target.path()).empty());
  EXPECT_EQ(done.stats.files_transferred, 4);
  // folder and folder/sub; the nested one is counted as well.
  EXPECT_EQ(done.stats.dirs_transferred, 2);
  expectNoServerFaults();
}

TEST_F(DownloadSession, CompanionsStandOnlyBesideALargeFileInFlight) {
  // The two sizes lie on either side of the limit: 1,200,000 bytes get a checkpoint, exactly
  // 1,000,000 do not.
  spit(src("large.bin"), pattern(1200000));
  spit(src("small.bin"), pattern(1000000));
  serve();
  WriteWatch watch;
  tecl_file_ops ops{};
  watch.install(&ops);
  EXPECT_EQ(attempt("large.bin\\nsmall.bin", nullptr, &ops).code, COMPLETION_SUCCESS);
  // operator[] adds an empty list for a name that was never written, which the checks below then
  // catch. References into a std::map stay valid when the second lookup adds an entry.
  const auto& large = watch.checkpoint_sizes[dst("#work_file#large.bin")];
  const auto& small = watch.checkpoint_sizes[dst("#work_file#small.bin")];
  ASSERT_FALSE(large.empty());
  ASSERT_FALSE(small.empty());
  // Holds for each write, the first included: the checkpoint is complete before content reaches
  // the work file.
  for (int64_t size : large) EXPECT_EQ(size, 1064);
  for (int64_t size : small) EXPECT_EQ(size, -1) << "a file of 1,000,000 bytes keeps no checkpoint";
  EXPECT_TRUE(companions(target.path()).empty());
  EXPECT_TRUE(slurp(dst("large.bin")) == slurp(src("large.bin")));
}

TEST_F(DownloadSession, ResumesBehindItsCheckpointAfterTheServerDropsMidFile) {
  const std::string content = pattern(5000000, 5);
  spit(src("big.bin"), content);
  TransferServerOptions options;
  options.faults.push_back({Channel::data, 0, 2000000, UINT64_MAX});
  serve(options);
  const Attempt cut = attempt("big.bin");
  EXPECT_NE(cut.code, COMPLETION_SUCCESS);
  EXPECT_FALSE(exists(dst("big.bin")));
  // Measured between the attempts, because the second one turns the work file into the target.
  const int64_t kept = size_of(dst("#work_file#big.bin"));
  // What arrived before the cut; elements still queued when the connection broke are not written.
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 2000000);
  EXPECT_EQ(size_of(dst("#chkpt_file#big.bin")), 1064);

  const Attempt resumed = attempt("big.bin", handOver(cut.restart));
  EXPECT_EQ(resumed.code, COMPLETION_SUCCESS);
  for (const std::string& fault : server->faults()) ADD_FAILURE() << fault;
  EXPECT_TRUE(server->transcript().hasEvent("end-block matches: big.bin"));
  // The server answers a resumed file with a type 6 element that carries the start position as
  // text. Both attempts use the same server, so exactly one means that the fresh download got
  // none.
  const auto locations = sentElements(6);
  ASSERT_EQ(locations.size(), 1u);
  // Resuming starts right behind the bytes on disk: the decimal size of the work file and the NUL
  // that text payloads count.
  EXPECT_EQ(locations[0].payload, std::to_string(kept) + std::string(1, '\0'));
  EXPECT_TRUE(slurp(dst("big.bin")) == content);
  EXPECT_TRUE(companions(target.path()).empty());
}

// The child's half of the next test: a download whose writes stop for good at kKillAt bytes.
TEST_F(DownloadSession, ChildDownloadUntilKilled) {
  const char* port = getenv("TESSARIN_CHILD_PORT");
  // In a normal run the variable is not set and the test is skipped; only the parent test below
  // sets it.
  if (port == nullptr) GTEST_SKIP() << "runs only as the child of KilledClientResumes";
  set("destination_dir", getenv("TESSARIN_CHILD_TARGET"));
  set("ca_certificate", slurp(getenv("TESSARIN_CHILD_CA")));
  set("url_list", std::string("cvtcp://localhost:") + port);
  WriteWatch watch;
  // From here on a write thread hangs inside WriteWatch::write, so attempt() does not return
  // before the parent kills the process.
  watch.stop_at = kKillAt;
  tecl_file_ops ops{};
  watch.install(&ops);
  attempt("big.bin", nullptr, &ops);
  ADD_FAILURE() << "the child's download ended instead of waiting to be killed";
}

TEST_F(DownloadSession, KilledClientResumesAndNeverLeavesAPartialTarget) {
  const std::string content = pattern(5000000, 9);
  spit(src("big.bin"), content);
  serve();
  TempFolder scratch;
  const std::string ca = scratch.path() + "/ca.pem";
  // The certificate goes to the child as a file, with its path in the environment, where the child
  // reads it with slurp.
  std::ofstream(ca) << server->caCertificatePem();
  const std::string port = "TESSARIN_CHILD_PORT=" + std::to_string(server->port());
  const std::string where = "TESSARIN_CHILD_TARGET=" + target.path();
  const std::string authority = "TESSARIN_CHILD_CA=" + ca;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  // Only pointers are stored, so the three strings must live until posix_spawn has been called;
  // the null entry added next ends the list.
  for (const std::string* entry : {&port, &where, &authority}) environment.push_back(const_cast<char*>(entry->c_str()));
  environment.push_back(nullptr);
  std::string filter = "--gtest_filter=DownloadSession.ChildDownloadUntilKilled";
  // The link leads to the running test program itself, whatever the working directory; the filter
  // makes the child run just the one test.
  std::string program = fs::read_symlink("/proc/self/exe").string();
  char* arguments[] = {program.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environment.data()), 0);

  bool reached = false;
  // 6000 looks 10 ms apart take about a minute, well within the 120 seconds after which the
  // child's own attempt() would cancel.
  for (int i = 0; i < 6000 && !reached; ++i) {
    EXPECT_FALSE(exists(dst("big.bin"))) << "a partial file stands under the final name";
    // WriteWatch cuts the last write, so the size lands exactly on kKillAt and can be compared for
    // equality.
    reached = size_of(dst("#work_file#big.bin")) == static_cast<int64_t>(kKillAt);
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  // Waiting makes sure the child is gone before its files are examined. The assertion on reached
  // comes only afterwards, so a failure does not leave the child running.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(exists(dst("big.bin")));
  EXPECT_EQ(size_of(dst("#chkpt_file#big.bin")), 1064);

  // No restart list this time: the killed process could not hand one back, so the work file and
  // checkpoint on disk are all the new attempt has to go by.
  const Attempt resumed = attempt("big.bin");
  EXPECT_EQ(resumed.code, COMPLETION_SUCCESS);
  const auto locations = sentElements(6);
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].payload, std::to_string(kKillAt) + std::string(1, '\0'));
  EXPECT_TRUE(slurp(dst("big.bin")) == content);
  EXPECT_TRUE(companions(target.path()).empty());
}

TEST_F(DownloadSession, WrongTerminatorCountIsAbortedAndTheFileSentAgain) {
  spit(src("count.bin"), pattern(100000));
  TransferServerOptions options;
  // The server's terminator count for this file is off by one. The client must answer with an
  // abort (type 4), and the file that is sent again must arrive whole.
  options.downloadCountSkew["count.bin"] = 1;
  serve(options);
  EXPECT_EQ(attempt("count.bin").code, COMPLETION_SUCCESS);
  const auto aborts = receivedElements(4);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].payload.rfind("0 Byte count mismatch for file '", 0), 0u) << aborts[0].payload;
  EXPECT_TRUE(recorder.has(30060));
  EXPECT_TRUE(slurp(dst("count.bin")) == slurp(src("count.bin")));
  expectNoServerFaults();
}

TEST_F(DownloadSession, PurgedFileLeavesNoCompanionsAndCountsAsSkipped) {
  spit(src("purged.bin"), pattern(3000000));
  spit(src("kept.txt"), "kept");
  TransferServerOptions options;
  // Purged after 1,000,000 of 3,000,000 bytes, when a file of this size already has a work file
  // and a checkpoint to clean up.
  options.downloadPurgeAfter["purged.bin"] = 1000000;
  serve(options);
  const Attempt done = attempt("purged.bin\\nkept.txt");
  // A purged file does not fail the attempt; it is counted as skipped and the next file still
  // arrives.
  EXPECT_EQ(done.code, COMPLETION_SUCCESS);
  EXPECT_FALSE(exists(dst("purged.bin")));
  EXPECT_TRUE(companions(target.path()).empty());
  EXPECT_EQ(done.stats.files_skipped, 1);
  EXPECT_EQ(slurp(dst("kept.txt")), "kept");
  expectNoServerFaults();
}

TEST_F(DownloadSession, CollisionVersionGivesTheNextFreeName) {
  spit(src("x.txt"), "new content");
  // The target exists before the download with different content, so overwriting it would be
  // noticed.
  spit(dst("x.txt"), "the user's own x");
  set("file_collision_handling", "version");
  serve();
  EXPECT_EQ(attempt("x.txt").code, COMPLETION_SUCCESS);
  EXPECT_EQ(slurp(dst("x.txt")), "the user's own x");
  EXPECT_EQ(slurp(dst("x (1).txt")), "new content");
}

TEST_F(DownloadSession, MissingRequestedFilesAreReported) {
  spit(src("present.txt"), "here");
  serve();
  // One missing name among found ones gives message 41028 and still a success; when none is found,
  // the attempt below ends with COMPLETION_MANIFEST and message 41029.
  EXPECT_EQ(attempt("present.txt\\nmissing.txt").code, COMPLETION_SUCCESS);
  EXPECT_TRUE(recorder.has(41028));
  EXPECT_EQ(slurp(dst("present.txt")), "here");

  // Codes of the first attempt are dropped, so that 41029 can only come from the second.
  recorder.codes.clear();
  EXPECT_EQ(attempt("gone.txt\\nnowhere.txt").code, COMPLETION_MANIFEST);
  EXPECT_TRUE(recorder.has(41029));
}

// A write that stores nothing (the disk is full) fails the file with the write-error code; the
// target never appears.
TEST_F(DownloadSession, FullDiskFailsTheFileWithTheWriteError) {
  spit(src("full.bin"), pattern(200000));
  serve();
  tecl_file_ops ops{};
  // Only open is replaced. The default write then works on a descriptor of /dev/full, where Linux
  // refuses each write for lack of space. No context is needed, as open_full_device ignores it.
  session_default_file_ops(&ops, nullptr);
  ops.open = open_full_device;
  const Attempt failed = attempt("full.bin", nullptr, &ops);
  EXPECT_TRUE(recorder.has(30113));
  EXPECT_FALSE(exists(dst("full.bin")));
  EXPECT_EQ(failed.stats.files_failed, 1);
  EXPECT_EQ(failed.stats.files_transferred, 0);
  // The only file failed, so the attempt as a whole must not count as a success either.
  EXPECT_NE(failed.code, COMPLETION_SUCCESS);
}

// strip.base.dirs drops the first folder of every received name: the folder's tree lands directly in
// the destination.
TEST_F(DownloadSession, StripBaseDirsDropsTheFirstFolder) {
  spit(src("top/a.txt"), "a");
  spit(src("top/sub/b.txt"), "b");
  set("dir_handling_mode", "full");
  set("strip.base.dirs", "1");
  serve();
  // "top/sub/b.txt" arrives as "sub/b.txt": one level is dropped, deeper folders stay, and no
  // empty "top" is left behind.
  EXPECT_EQ(attempt("top").code, COMPLETION_SUCCESS);
  EXPECT_EQ(slurp(dst("a.txt")), "a");
  EXPECT_EQ(slurp(dst("sub/b.txt")), "b");
  EXPECT_FALSE(exists(dst("top")));
}

}  // namespace
