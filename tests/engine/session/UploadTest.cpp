// Uploads end to end against the test transfer server, driven by the calls the Transfer SDK makes and
// in its order: the process start (thread registration, socket service, engine start, catalog, host
// list), then per attempt a message system, tecl_session_create, the connect time-out,
// tecl_session_run while it asks for the next entry, tecl_session_perform_transfer, and at the end
// tecl_session_wait_streams_idle, tecl_session_get_restart_list, tecl_session_finalize_stats over it,
// tecl_session_get_stats, tecl_session_build_file_report and tecl_session_destroy.
//
// What is checked: the completion code; the bytes the server stored (SHA-256) against the sources;
// the elements the server received for a file; the statistics, restart list and report entries per
// item; and the server's injections (aborts, a missing file, a progress line, restart offsets with
// and without a matching end-block test).

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/tecl_session.h"
#include "engine/api/tecl_startup.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_stat.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/platform/tecl_file_ops.h"
#include "engine/session/file_lists.h"
#include "engine/session/manifest_item.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_control_lines.h"
#include "engine/transports/bio_transport.h"
#include "tests/engine/support/SessionTestHooks.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<int32_t> codes;
};

using engine_test::log_line;

void on_notify(notify_client_record*, int32_t, void*) {}

std::string sha256_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing: " + path;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char piece[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(piece, sizeof piece, "%02x", digest[i]);
    hex += piece;
  }
  return hex;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned value = seed;
  for (char& c : bytes) {
    value = value * 1103515245u + 12345u;
    c = static_cast<char>(value >> 16);
  }
  return bytes;
}

// An item of the restart list as the client received it.
struct RestartEntry {
  std::string name;
  uint8_t state;
  int32_t retry_count;
  bool slim;  // no target name, no end block, no owner texts: what a slim copy keeps
};

// What one attempt handed back.
struct Attempt {
  int32_t code = -1;
  tecl_session_stats stats{};
  std::vector<RestartEntry> restart;
  std::vector<std::string> report;     // report paths
  std::vector<char> report_types;
};

// File operations that find every name below one local folder, as if that folder were the root: the
// engine reads a UNC path "\\nas01\share\f.txt" from <folder>/nas01/share/f.txt.
struct RootedFiles {
  explicit RootedFiles(std::string folder) : folder(std::move(folder)) {
    session_default_file_ops(&ops, this);
    ops.open = open;
    ops.stat = stat;
  }
  static std::string below(void* context, const char* path) {
    return static_cast<RootedFiles*>(context)->folder + "/" + path;  // runs of separators collapse
  }
  static int32_t open(void* context, const char* path, int32_t flags, ...) {
    EXPECT_EQ(flags & FS_O_CREAT, 0) << path;  // an upload only reads
    return fs_ops_default_open(nullptr, below(context, path).c_str(), flags);
  }
  static int32_t stat(void* context, const char* path, fs_stat_record* record) {
    return fs_stat(below(context, path).c_str(), record);
  }
  std::string folder;
  tecl_file_ops ops{};
};

class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(engine_test::set_up_session_suite());
    tecl_global_init();
    net_load_host_list(nullptr, 1);
  }

  void SetUp() override {
    callbacks_.log = {log_line, nullptr};
    callbacks_.verbose_log = {log_line, nullptr};
    client_ = {&recorder_, on_notify};
    std::filesystem::create_directories(root_.path());
  }

  // One attempt as the SDK runs it.
  // restart_in, when given, is an earlier attempt's restart list handed to the session; restart_out,
  // when given, receives this attempt's (the caller frees it).
  Attempt upload(TransferServer& server, const std::vector<std::string>& files,
                 const std::map<std::string, std::string>& extra = {}, manifest_item* restart_in = nullptr,
                 manifest_item** restart_out = nullptr) {
    Attempt result;
    msg_system* system = engine_test::report_through_message_system(callbacks_, &recorder_, engine_test::record_code<Recorder>);
    EXPECT_NE(system, nullptr);
    prop_table* properties = prop_table_create();
    auto set = [&](const std::string& name, const std::string& value) {
      engine_test::set_property(properties, name, value);
    };
    set("user", "tester");
    set("password", "secret");
    set("mode", "send");
    set("destination_dir", "/in");
    set("ca_certificate", server.caCertificatePem());
    set("url_list", "cvtcp://localhost:" + std::to_string(server.port()));
    std::string list;  // as the SDK joins it: every entry followed by backslash, backslash, 'n'
    for (const std::string& file : files) list += file + "\\\\n";
    set("files", list);
    for (const auto& [name, value] : extra) set(name, value);

    tecl_session* session = tecl_session_create(properties, "upload", nullptr, &callbacks_, &client_);
    EXPECT_NE(session, nullptr);
    if (session == nullptr) {
      prop_table_free(properties);
      msg_system_free(system);
      return result;
    }
    if (restart_in != nullptr) {
      EXPECT_EQ(tecl_session_set_completion_list(session, restart_in), 1);
    }
    if (file_ops_ != nullptr) tecl_session_set_file_ops(session, file_ops_);
    tecl_session_set_connect_timeout(session, 15);
    int32_t run = TECL_RUN_NEXT_ENTRY;
    while (run == TECL_RUN_NEXT_ENTRY) run = tecl_session_run(session, prop_table_copy(properties));
    EXPECT_EQ(run, TECL_RUN_LOGGED_ON);
    char host[TECL_SERVER_HOST_BUFFER_SIZE] = "";
    if (run == TECL_RUN_LOGGED_ON) result.code = tecl_session_perform_transfer(session, host);
    tecl_session_wait_streams_idle(session);
    manifest_item* restart = tecl_session_get_restart_list(session);
    tecl_session_finalize_stats(session, restart);
    tecl_session_get_stats(session, &result.stats);
    for (const file_report_entry* entry = tecl_session_build_file_report(session); entry != nullptr; entry = entry->next) {
      result.report.push_back(entry->path);
      result.report_types.push_back(entry->type);
    }
    tecl_session_destroy(session);
    for (const manifest_item* item = restart; item != nullptr; item = item->next) {
      const item_attributes* a = item->attributes;
      result.restart.push_back({a != nullptr && a->name != nullptr ? a->name : "", item->state, item->retry_count,
                                a != nullptr && a->target_name == nullptr && item->end_block == nullptr && a->owner[0] == '\0'});
    }
    if (restart_out != nullptr)
      *restart_out = restart;
    else
      tecl_file_list_free(restart);
    prop_table_free(properties);
    msg_system_free(system);
    return result;
  }

  bool reported(int32_t code) { return engine_test::has_code(recorder_, code); }

  TransferServerOptions options() {
    TransferServerOptions o;
    o.root = root_.path();
    return o;
  }

  std::string stored(const std::string& name) const { return root_.path() + "/in/" + name; }

  // The elements the server received on the content stream for the file of that sequence, from its
  // "activate_stream" to its "data terminator", as "<type> <payload or length>".
  static std::vector<std::string> elementsOf(const TransferServer& server, int sequence) {
    std::vector<std::string> seen;
    bool inside = false;
    const std::string start = std::to_string(sequence) + " fast";
    for (const TranscriptEntry& e : server.transcript().entries()) {
      if (e.kind != EntryKind::element || e.direction != Direction::received || e.stream != 1) continue;
      const std::string text = e.elementType == wire::data ? std::to_string(e.length) : wire::textOf(e.payload);
      if (e.elementType == wire::activateStream) inside = text == start;
      if (!inside) continue;
      seen.push_back(std::to_string(e.elementType) + " " + text);
      if (e.elementType == wire::dataTerminator) inside = false;
    }
    return seen;
  }

  TempFolder sources_;
  TempFolder root_;
  const tecl_file_ops* file_ops_ = nullptr;  // the sessions' file operations; null: the engine's own
  Recorder recorder_;
  tecl_callbacks callbacks_{};
  notify_client_record client_{};
};

// An empty file, files across the 64000-byte element size and a two-level folder arrive whole, with
// one statistics count, restart entry (slim) and report entry per item.
TEST_F(UploadTest, FilesAndAFolderArriveWhole) {
  const std::string empty = sources_.write("empty.bin", "");
  const std::string odd = sources_.write("f64001.bin", pattern(64001, 1));
  const std::string even = sources_.write("f100000.bin", pattern(100000, 2));
  std::filesystem::create_directories(sources_.file("tree/sub"));
  sources_.write("tree/a.txt", "top level\n");
  sources_.write("tree/sub/b.bin", pattern(70000, 3));
  TransferServer server(options());
  const Attempt attempt = upload(server, {empty, odd, even, sources_.file("tree")});
  EXPECT_EQ(attempt.code, 0);
  EXPECT_TRUE(server.faults().empty()) << server.faults().front();

  for (const char* name : {"empty.bin", "f64001.bin", "f100000.bin", "tree/a.txt", "tree/sub/b.bin"})
    EXPECT_EQ(sha256_of(stored(name)), sha256_of(sources_.file(name))) << name;
  EXPECT_TRUE(std::filesystem::is_directory(stored("tree/sub")));

  EXPECT_EQ(elementsOf(server, 2), (std::vector<std::string>{"15 2 fast", "2 64000", "2 36000", "3 100000"}));
  EXPECT_EQ(elementsOf(server, 1), (std::vector<std::string>{"15 1 fast", "2 64000", "2 1", "3 64001"}));
  EXPECT_EQ(elementsOf(server, 0), (std::vector<std::string>{"15 0 fast", "3 0"}));
  EXPECT_EQ(elementsOf(server, 3), (std::vector<std::string>{"15 3 fast", "3 0"}));  // the folder

  // Seven items: three files, the folder, its file, its subfolder and the file in that.
  const tecl_session_stats& s = attempt.stats;
  EXPECT_EQ(s.files_to_transfer, 5);
  EXPECT_EQ(s.files_transferred, 5);
  EXPECT_EQ(s.dirs_to_transfer, 2);
  EXPECT_EQ(s.files_failed, 0);
  EXPECT_EQ(s.tb, 0 + 64001 + 100000 + 10 + 70000);
  EXPECT_EQ(s.total_transferred, s.tb);
  ASSERT_EQ(attempt.restart.size(), 7u);
  for (const RestartEntry& item : attempt.restart) {
    EXPECT_EQ(item.state, ITEM_TRANSFERRED) << item.name;
    EXPECT_TRUE(item.slim) << item.name;
  }
  EXPECT_EQ(attempt.report.size(), 7u);
  int directories = 0;
  for (char type : attempt.report_types) directories += type == 'D';
  EXPECT_EQ(directories, 2);
  for (const std::string& path : attempt.report) EXPECT_EQ(path.find('\\'), std::string::npos) << path;
}

// The engine's TCP sends, counted on their way to the socket (both channels' threads send).
struct CountedSends {
  std::atomic<int> sends{0};
  static long send(void* user, int32_t socket, const void* buffer, int32_t length, int32_t* error) {
    ++static_cast<CountedSends*>(user)->sends;
    const ssize_t sent = ::send(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    *error = sent < 0 ? err_socket_from_errno(errno) : 0;
    return static_cast<long>(sent);
  }
};

// A file of many elements leaves with several TLS records per send (one send per 16 KiB record made
// at least 512 sends for these 8 MiB), in unchanged 64000-byte elements, and arrives whole.
TEST_F(UploadTest, ManyElementsLeaveInFewSendsAndArriveWhole) {
  constexpr std::size_t kSize = 8u << 20;
  const std::string file = sources_.write("large.bin", pattern(kSize, 9));
  TransferServer server(options());
  CountedSends counted;
  const bio_tcp_socket_io io{nullptr, CountedSends::send, &counted};
  bio_tcp_set_socket_io(&io);
  const Attempt attempt = upload(server, {file});
  bio_tcp_set_socket_io(nullptr);
  EXPECT_EQ(attempt.code, 0);
  EXPECT_TRUE(server.faults().empty()) << server.faults().front();
  EXPECT_EQ(sha256_of(stored("large.bin")), sha256_of(file));
  const std::vector<std::string> elements = elementsOf(server, 0);
  ASSERT_EQ(elements.size(), 1 + kSize / 64000 + 1 + 1);
  EXPECT_EQ(elements[1], "2 64000");
  EXPECT_EQ(elements[elements.size() - 2], "2 " + std::to_string(kSize % 64000));
  EXPECT_LT(counted.sends.load(), 128) << "the records of a file go out several to a send";
}

// Names whose text holds the files list's separator characters are read whole from the list as the
// SDK joins it: a UNC path (its leading backslashes and 'n' look like a separator), a name "\new"
// and a name "a\nb".
TEST_F(UploadTest, NamesThatLookLikeSeparatorsAreSentWhole) {
  RootedFiles rooted(sources_.path());
  file_ops_ = &rooted.ops;
  std::filesystem::create_directories(sources_.file("nas01/share"));
  std::filesystem::create_directories(sources_.file("a"));
  sources_.write("nas01/share/f.txt", "on the share\n");
  sources_.write("new", "a file named new\n");
  sources_.write("a/nb", pattern(70000, 5));
  TransferServer server(options());
  const Attempt attempt = upload(server, {"\\\\nas01\\share\\f.txt", "\\new", "a\\nb"});
  EXPECT_EQ(attempt.code, 0);
  EXPECT_FALSE(reported(41028));  // no entry was missing
  EXPECT_TRUE(server.faults().empty()) << server.faults().front();
  EXPECT_EQ(attempt.stats.files_transferred, 3);
  EXPECT_EQ(sha256_of(stored("f.txt")), sha256_of(sources_.file("nas01/share/f.txt")));
  EXPECT_EQ(sha256_of(stored("new")), sha256_of(sources_.file("new")));
  EXPECT_EQ(sha256_of(stored("nb")), sha256_of(sources_.file("a/nb")));
}

// A file aborted once by the server is acknowledged and sent again; aborted five times (the default
// of 4 retries spent) it fails for good with 30034, state 13, and the agent's error completion.
TEST_F(UploadTest, AbortedFilesAreRetriedUntilTheirRetriesRunOut) {
  const std::string file = sources_.write("retry.bin", pattern(5000, 4));
  {
    TransferServerOptions o = options();
    o.uploadAborts["retry.bin"] = 1;
    TransferServer server(o);
    const Attempt attempt = upload(server, {file});
    EXPECT_EQ(attempt.code, 0);
    EXPECT_EQ(sha256_of(stored("retry.bin")), sha256_of(file));
    int acknowledgements = 0, starts = 0;
    for (const TranscriptEntry& e : server.transcript().entries()) {
      if (e.kind != EntryKind::element || e.direction != Direction::received) continue;
      acknowledgements += e.elementType == wire::abortAcknowledgement && wire::textOf(e.payload) == "0";
      starts += e.elementType == wire::activateStream;
    }
    EXPECT_EQ(acknowledgements, 1);
    EXPECT_EQ(starts, 2);
    ASSERT_EQ(attempt.restart.size(), 1u);
    EXPECT_EQ(attempt.restart[0].state, ITEM_TRANSFERRED);
    EXPECT_EQ(attempt.stats.session_transferred, 5000);  // the aborted try is not counted
  }
  std::filesystem::remove_all(root_.path() + "/in");
  TransferServerOptions o = options();
  o.uploadAborts["retry.bin"] = 5;
  TransferServer server(o);
  const Attempt attempt = upload(server, {file});
  EXPECT_EQ(attempt.code, COMPLETION_TRANSFER_ERRORS_OCCURED);
  EXPECT_TRUE(reported(30034));
  ASSERT_EQ(attempt.restart.size(), 1u);
  EXPECT_EQ(attempt.restart[0].state, ITEM_FAILED);
  EXPECT_EQ(attempt.restart[0].retry_count, 5);
  EXPECT_EQ(attempt.stats.files_failed, 1);
  EXPECT_EQ(attempt.stats.post_processing_errors, 1);
}

// The next attempt replays the restart list: a file finished earlier counts as transferred without
// being sent again, a file that failed is described and sent again.
TEST_F(UploadTest, TheNextAttemptReplaysTheRestartList) {
  const std::string done = sources_.write("done.bin", pattern(2000, 8));
  const std::string failing = sources_.write("failing.bin", pattern(3000, 9));
  manifest_item* restart = nullptr;
  {
    TransferServerOptions o = options();
    o.uploadAborts["failing.bin"] = 5;
    TransferServer server(o);
    const Attempt first = upload(server, {done, failing}, {}, nullptr, &restart);
    EXPECT_EQ(first.code, COMPLETION_TRANSFER_ERRORS_OCCURED);
    ASSERT_EQ(first.restart.size(), 2u);
  }
  TransferServer server(options());
  const Attempt second = upload(server, {done, failing}, {}, restart);
  EXPECT_EQ(second.code, 0);
  std::vector<std::string> started;
  for (const TranscriptEntry& e : server.transcript().entries())
    if (e.kind == EntryKind::element && e.direction == Direction::received && e.elementType == wire::activateStream)
      started.push_back(wire::textOf(e.payload));
  EXPECT_EQ(started, (std::vector<std::string>{"1 fast"}));  // only the failed file, under its sequence
  EXPECT_EQ(sha256_of(stored("failing.bin")), sha256_of(failing));
  EXPECT_EQ(second.stats.files_transferred, 2);
  EXPECT_EQ(second.stats.files_failed, 0);
  ASSERT_EQ(second.restart.size(), 2u);
  for (const RestartEntry& item : second.restart) EXPECT_EQ(item.state, ITEM_TRANSFERRED) << item.name;
}

// A generated file for a null transfer ("\dev\null\<size>") sends that many bytes without a source
// file; one whose last component is not a size is reported (30268) and left out.
TEST_F(UploadTest, NullTransferEntriesSendGeneratedBytes) {
  TransferServer server(options());
  const Attempt attempt = upload(server, {"\\dev\\null\\1048576", "\\dev\\null\\big"});
  EXPECT_EQ(attempt.code, 0);
  EXPECT_TRUE(reported(30268));
  const std::vector<std::string> elements = elementsOf(server, 0);
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(elements.back(), "3 1048576");
  EXPECT_EQ(elements.size(), 2u + (1048576 + 63999) / 64000);
  EXPECT_EQ(attempt.stats.files_transferred, 1);
  EXPECT_EQ(attempt.stats.tb, 1048576);
}

// A file named in `files` that does not exist ends the upload with 17 after 41028; nothing is sent.
TEST_F(UploadTest, AMissingFileEndsTheUpload) {
  TransferServer server(options());
  const Attempt attempt = upload(server, {sources_.file("not-there.bin")});
  EXPECT_EQ(attempt.code, COMPLETION_MISSING_FILE);
  EXPECT_TRUE(reported(41028));
}

// The peer's "stats_update: tgtflbytes=100" sets the bytes acknowledged.
TEST_F(UploadTest, PeerProgressLineSetsBytesAcknowledged) {
  const std::string file = sources_.write("small.bin", "");
  TransferServerOptions o = options();
  o.injections.push_back({Channel::control, "command: postpackage", -1, "stats_update: tgtflbytes=100\n", Injection::When::before});
  TransferServer server(o);
  const Attempt attempt = upload(server, {file});
  EXPECT_EQ(attempt.code, 0);
  EXPECT_EQ(attempt.stats.acked, 100);
}

// A version-1 response with offset 1000 resumes there; a version-2 response whose end-block digest
// does not match the source restarts from 0 (30278) and sends the whole file.
TEST_F(UploadTest, RestartOffsetsFromTheResponse) {
  const std::string content = pattern(80000, 5);
  const std::string file = sources_.write("resume.bin", content);
  std::filesystem::create_directories(root_.path() + "/in");
  struct Case {
    const char* name;
    ResponsePlan plan;
    std::vector<std::string> elements;
    int64_t sent;  // content bytes sent in the attempt
  };
  ResponsePlan version1;
  version1.offset = 1000;
  ResponsePlan version2;
  version2.offset = 40000;
  wire::EndBlock block;
  block.start = 0;
  block.length = 40000;  // the digest stays zero: it cannot match
  version2.endBlock = block;
  const Case cases[] = {
      {"version 1, offset 1000", version1, {"15 0 fast", "6 1000", "2 64000", "2 15000", "3 79000"}, 79000},
      {"version 2, digest differs", version2, {"15 0 fast", "6 0", "2 64000", "2 16000", "3 80000"}, 80000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(stored("resume.bin"), std::ios::binary) << content.substr(0, 1000) << std::string(39000, 'x');
    TransferServerOptions o = options();
    o.uploadPlans["resume.bin"] = c.plan;
    TransferServer server(o);
    const Attempt attempt = upload(server, {file});
    EXPECT_EQ(attempt.code, 0);
    EXPECT_EQ(elementsOf(server, 0), c.elements);
    EXPECT_EQ(sha256_of(stored("resume.bin")), sha256_of(file));
    EXPECT_EQ(attempt.stats.session_transferred, c.sent);
  }
  EXPECT_TRUE(reported(30278));
}

// Every response back before the manifest thread finishes (a flush after each header and a pause
// after each file) leaves the verify list empty: the upload still sends its terminator and ends with
// its files stored, not at once as if nothing had been described.
TEST_F(UploadTest, AnsweredEarlyManifestStillEndsWithItsFiles) {
  const std::string file = sources_.write("early.bin", pattern(3000, 6));
  setenv("TECL_FILE_GENERATE_WAIT", "1", 1);
  setenv("TECL_MANIFEST_FLUSH_LIMIT", "1", 1);
  TransferServer server(options());
  const Attempt attempt = upload(server, {file});
  unsetenv("TECL_FILE_GENERATE_WAIT");
  unsetenv("TECL_MANIFEST_FLUSH_LIMIT");
  EXPECT_EQ(attempt.code, 0);
  // The server may read the terminator after the session has ended.
  EXPECT_TRUE(server.transcript().waitFor([](const std::vector<TranscriptEntry>& entries) {
    for (const TranscriptEntry& e : entries)
      if (e.kind == EntryKind::element && e.direction == Direction::received && e.elementType == wire::manifestTerminator)
        return true;
    return false;
  }));
  EXPECT_EQ(sha256_of(stored("early.bin")), sha256_of(file));
  ASSERT_EQ(attempt.restart.size(), 1u);
  EXPECT_EQ(attempt.restart[0].state, ITEM_TRANSFERRED);
}

// A peer that ends the responses while this side is still describing items (its terminator before
// this side's) is a protocol error: 41128 and 38, and the codec the manifest thread uses stays whole.
TEST_F(UploadTest, APeerTerminatorBeforeOursEndsTheUpload) {
  const std::string first = sources_.write("first.bin", "1");
  const std::string second = sources_.write("second.bin", "2");
  setenv("TECL_FILE_GENERATE_WAIT", "1", 1);
  setenv("TECL_MANIFEST_FLUSH_LIMIT", "1", 1);
  TransferServerOptions o = options();
  o.injections.push_back({Channel::data, "", wire::manifestInformation, std::string("\x22\x00\x00\x00", 4), Injection::When::before});
  TransferServer server(o);
  const Attempt attempt = upload(server, {first, second});
  unsetenv("TECL_FILE_GENERATE_WAIT");
  unsetenv("TECL_MANIFEST_FLUSH_LIMIT");
  EXPECT_EQ(attempt.code, COMPLETION_COMMUNICATION);
  EXPECT_TRUE(reported(41128));
}

// A walked entry whose target name would pass 1023 characters is refused (41118) and fails as an
// item; it is never stored under a shortened name, and its neighbours arrive.
TEST_F(UploadTest, ATargetNameThatDoesNotFitIsRefused) {
  std::string subfolder;
  while (subfolder.size() < 990) subfolder += "d123456789/";
  std::filesystem::create_directories(sources_.file("tree"));
  sources_.write("tree/a.txt", "short");
  sources_.write("tree/" + std::string(40, 'n') + ".txt", "long");
  TransferServer server(options());
  const Attempt attempt = upload(server, {sources_.file("tree")}, {{"subfolder", subfolder}});
  EXPECT_EQ(attempt.code, COMPLETION_TRANSFER_ERRORS_OCCURED);
  EXPECT_TRUE(reported(41118));
  EXPECT_EQ(sha256_of(stored(subfolder + "tree/a.txt")), sha256_of(sources_.file("tree/a.txt")));
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stored(subfolder + "tree")))
    entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(attempt.stats.files_failed, 1);
}

// A symbolic link that the peer asks for opens no file: "activate_stream", its terminator "0", then
// "file complete".
TEST_F(UploadTest, ASymbolicLinkSendsNoContent) {
  std::filesystem::create_directories(sources_.file("tree"));
  sources_.write("tree/target.txt", "linked");
  std::filesystem::create_symlink("target.txt", sources_.file("tree/link"));
  TransferServerOptions o = options();
  o.uploadPlans["tree\\link"] = ResponsePlan{};
  TransferServer server(o);
  const Attempt attempt = upload(server, {sources_.file("tree")});
  EXPECT_EQ(attempt.code, 0);
  // Sequences: the folder 0, then the walk's entries in name order: link 1, target.txt 2.
  EXPECT_EQ(elementsOf(server, 1), (std::vector<std::string>{"15 1 fast", "3 0"}));
  EXPECT_EQ(elementsOf(server, 2), (std::vector<std::string>{"15 2 fast", "2 6", "3 6"}));
  EXPECT_EQ(attempt.restart.size(), 3u);
}

}  // namespace
